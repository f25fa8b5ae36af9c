#pragma once
// The embedded web client: a table of request paths and brotli-compressed
// file contents that live in the executable (tools/asset_gen makes it), and
// the rules by which a request path is served from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"

namespace qova::shell {

struct AssetEntry {
  std::string_view path;     // "/index.html", "/assets/app-1a2b.js"
  const std::uint8_t* data;  // brotli bytes, in the executable
  std::size_t size;
};

struct ServedAsset {
  std::string path;  // the entry that answered
  std::string mime_type;
  std::vector<std::uint8_t> bytes;  // decompressed
};

// Looks entries up by exact path. Refers to the entries' bytes; copies
// nothing.
class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes);

  const AssetEntry* find(std::string_view path) const;
  std::size_t size() const { return index_.size(); }
  std::span<const std::string_view> script_hashes() const { return hashes_; }

  // Which entry answers a request path: "" and "/" mean "/index.html"; a
  // path with no entry is tried with ".html" appended, then with
  // "/index.html" appended, and finally "/index.html" answers. Null only
  // when the table has no "/index.html" either.
  const AssetEntry* resolve(std::string_view request_path) const;
  // resolve() and decompress. Fails with a sentence when the entry's bytes
  // are not valid brotli.
  qova::base::Result<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::unordered_map<std::string_view, const AssetEntry*> index_;
  std::span<const std::string_view> hashes_;
};

std::string mime_type_for(std::string_view path);
qova::base::Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

}  // namespace qova::shell

// Provided by the generated library qova_web_assets.
namespace qova::web_assets {
std::span<const qova::shell::AssetEntry> entries();
std::span<const std::string_view> script_hashes();
}  // namespace qova::web_assets
