/*
 * Loads and stores the browser settings and the device id as two files in the data folder. Parsing
 * by settings_from_json is strict, but read_browser_settings turns every failure into defaults,
 * while write_browser_settings reports its errors. browser_device_id hands the state a callback
 * that takes the stored id, or generates one and tries to store it.
 */
#include "src/browser_bridge/browser/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"
#include "src/browser_bridge/browser/bridge_state.h"
#include "src/browser_bridge/browser/paths.h"

namespace qova_desktop_app_lib::browser {
namespace {

using qova::base::fail;
using qova::base::Result;

// The position is part of the format: it is the element's place in the array form, the slot in
// seen and the index that take expects. A new key has to be added in all of these, including the
// limits of 3.
constexpr const char* kKeys[] = {"headless", "profile", "profileConsentAt"};

// The caller keeps index within 0 to 2; whatever is neither 0 nor 1 is stored as the consent text.
// A JSON null is refused for all three members.
Result<void> take(const Json& v, std::size_t index, BrowserSettings& s) {
  if (index == 0) {
    if (!v.is_boolean()) return std::unexpected(commands::invalid_type(v, "a boolean"));
    s.headless = v.get<bool>();
    return {};
  }
  if (!v.is_string()) return std::unexpected(commands::invalid_type(v, "a string"));
  (index == 1 ? s.profile : s.profile_consent_at) = v.get<std::string>();
  return {};
}

// Both files are a few dozen bytes; a larger one is not ours.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;

// Oversized, unreadable and wrongly encoded files all look like a missing one to the callers.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto text = qova::base::read_file(p, kMaxFileBytes);
  if (!text || !qova::base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Writes `text` as the whole content, in place; the error is the bare
// cause (the system's text, or what the path names instead of a file).
Result<void> write_whole(const std::filesystem::path& p, std::string_view text) {
  auto fd = qova::base::open_regular_file(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(fd.error().cause());
  if (!qova::base::write_all(fd->get(), text.data(), text.size())) return fail(qova::base::errno_text(errno));
  // Some file systems report a failed write only on close, so its result is checked. release gives
  // up ownership first, which keeps the descriptor from being closed twice.
  if (::close(fd->release()) != 0) return fail(qova::base::errno_text(errno));
  return {};
}

}  // namespace

// Accepts an object or an array in key order. The array [true, "Work"] sets headless and profile
// and leaves the consent text at its default, as does an object without that key.
Result<BrowserSettings> settings_from_json(const Json& value) {
  BrowserSettings s;
  if (value.is_array()) {
    if (value.size() > 3)
      return fail("invalid length " + std::to_string(value.size()) + ", expected at most 3 elements");
    for (std::size_t i = 0; i < value.size(); ++i) QOVA_TRY(take(value[i], i, s));
    return s;
  }
  if (!value.is_object()) return std::unexpected(commands::invalid_type(value, "struct BrowserSettings"));
  bool seen[3] = {false, false, false};
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::size_t i = 0; i < 3; ++i) {
      // A key that matches none of the three is ignored, so extra members do not make the settings
      // fail.
      if (it.key() != kKeys[i]) continue;
      if (seen[i]) return fail(fmt::format("duplicate field `{}`", kKeys[i]));
      seen[i] = true;
      QOVA_TRY(take(it.value(), i, s));
    }
  }
  return s;
}

Json settings_json(const BrowserSettings& s) {
  Json j = Json::object();
  j["headless"] = s.headless;
  j["profile"] = s.profile;
  j["profileConsentAt"] = s.profile_consent_at;
  return j;
}

std::string settings_to_text(const BrowserSettings& s) { return qova::base::dump(settings_json(s), 2); }

Result<std::filesystem::path> browser_settings_path(const Host& host) {
  auto d = host.data_dir();
  if (!d) return fail("no app data dir: " + d.error().message);
  return *d / "browser-settings.json";
}

// One member of the wrong type discards the others as well: the result is either the whole parsed
// file or plain defaults.
BrowserSettings read_browser_settings(const Host& host) {
  auto path = browser_settings_path(host);
  if (!path) return {};
  auto text = read_text(*path);
  if (!text) return {};
  auto doc = qova::base::read_json(*text);  // duplicates and trailing text refused
  if (!doc) return {};
  auto s = settings_from_json(*doc);
  return s ? *s : BrowserSettings{};
}

Result<void> write_browser_settings(const Host& host, const BrowserSettings& settings) {
  auto path = QOVA_TRY(browser_settings_path(host));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("mkdir app data: " + ec.message());
  if (auto w = write_whole(path, settings_to_text(settings)); !w)
    return fail("write browser-settings.json: " + w.error().message);
  return {};
}

std::string generate_device_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, which keeps the cast to unsigned below from producing a
  // huge number.
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Both numbers are written in hex without a separator: 255 nanoseconds and process 16 would give
  // "desktop-browser:ff10".
  return fmt::format("desktop-browser:{:x}{:x}", static_cast<unsigned long long>(ns),
                     static_cast<std::uint32_t>(::getpid()));
}

std::string compute_device_id(const std::optional<std::filesystem::path>& file) {
  if (file) {
    if (auto text = read_text(*file)) {
      // Trimming keeps a final newline out of the id. A blank file counts as having none and is
      // overwritten with a new one.
      auto id = trim_whitespace(*text);
      if (!id.empty()) return id;
    }
  }
  auto id = generate_device_id();
  if (file) {
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    // A failed write is only logged, and the caller still gets the id. With nothing stored, a
    // later computation generates a different one.
    if (auto w = write_whole(*file, id); !w)
      std::fprintf(stderr, "[browser] failed to persist device id to %s: %s\n", file->c_str(),
                   w.error().message.c_str());
  }
  return id;
}

std::string browser_device_id(BridgeState& state, const Host& host) {
  return state.device_id([&] {
    std::optional<std::filesystem::path> file;
    // Without a data folder, file stays empty, and compute_device_id returns a new id without
    // trying to store it.
    if (auto d = host.data_dir()) file = *d / "browser-device-id";
    return compute_device_id(file);
  });
}

}  // namespace qova_desktop_app_lib::browser
