/*
 * Turns a page's request path into the bytes and MIME type of an embedded file. Construction
 * indexes the entries by path; serve() picks one through resolve(), unpacks its brotli data and
 * takes the type from the entry that answered, not from the path asked for. Nothing unpacked is
 * kept, so each call does the work anew. The index holds views and pointers into the caller's
 * entries, which therefore have to outlive the table.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include "platform/base/log.h"

namespace qova::shell {

namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::assets";
}

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes)
    : hashes_(script_hashes) {
  index_.reserve(entries.size());
  // When a path occurs twice, emplace keeps the first entry and ignores the later one.
  for (const auto& e : entries) index_.emplace(e.path, &e);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : it->second;
}

const AssetEntry* AssetTable::resolve(std::string_view request_path) const {
  if (request_path.empty() || request_path == "/") return find("/index.html");
  std::string path(request_path);
  if (path[0] != '/') path.insert(path.begin(), '/');
  if (auto* e = find(path)) return e;
  if (auto* e = find(path + ".html")) {
    qova::log::debug(kLog, "asset {} not found; serving {}.html", path, path);
    return e;
  }
  // For "/docs" the tries are "/docs", "/docs.html" and "/docs/index.html"; for "/docs/" the slash
  // is not doubled.
  std::string dir = path.ends_with('/') ? path + "index.html" : path + "/index.html";
  if (auto* e = find(dir)) {
    qova::log::debug(kLog, "asset {} not found; serving {}", path, dir);
    return e;
  }
  qova::log::debug(kLog, "asset {} not found; serving /index.html", path);
  return find("/index.html");
}

qova::base::Result<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  const AssetEntry* e = resolve(request_path);
  if (!e) return qova::base::fail("The web client has no page to serve.");
  auto bytes = QOVA_TRY(brotli_decompress({e->data, e->size}));
  return ServedAsset{std::string(e->path), mime_type_for(e->path), std::move(bytes)};
}

std::string mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot in a directory name is no extension: in "/v1.2/readme" the dot at 3 comes before the
  // slash at 5, so the generic type is answered.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  auto ext = path.substr(dot + 1);
  struct M {
    std::string_view ext, type;
  };
  static constexpr M kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"avif", "image/avif"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
  };
  for (const auto& m : kTypes)
    if (m.ext == ext) return std::string(m.type);
  return "application/octet-stream";
}

qova::base::Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return qova::base::fail("The web client's files could not be unpacked.");
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 4 + 64);
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t used = out.size();
    // Room doubles from 64 KiB on: a full 64 KiB grows to 128, then to 256.
    out.resize(used + std::max<std::size_t>(64 * 1024, used));
    std::size_t avail_out = out.size() - used;
    std::uint8_t* next_out = out.data() + used;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Cuts off the unwritten tail, so that size() is again the count of decoded bytes from which
    // the next pass goes on.
    out.resize(out.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  // Truncated or empty input leaves the loop asking for more input and fails here; so do bytes
  // left over behind a complete stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0)
    return qova::base::fail("The web client's files could not be unpacked.");
  return out;
}

}  // namespace qova::shell
