#pragma once
// The user's browser settings ("browser-settings.json") and this
// installation's device identity ("browser-device-id"), both in the
// application data folder. A bad or missing file never stops anything: the
// settings read as their defaults, the identity is generated again.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "src/browser_bridge/browser/host.h"
#include "src/commands/decode.h"

namespace qova_desktop_app_lib::browser {

class BridgeState;

struct BrowserSettings {
  bool headless = false;
  std::string profile;
  std::string profile_consent_at;  // "profileConsentAt": kept, never interpreted
  bool operator==(const BrowserSettings&) const = default;
};

// An object with the three keys (missing ones take their defaults, unknown
// ones are ignored, a wrong type is an error) or an array of up to three
// values in the order headless, profile, profileConsentAt.
qova::base::Result<BrowserSettings> settings_from_json(const Json& value);
// The three keys in order.
Json settings_json(const BrowserSettings& settings);
// settings_json with two-space indentation, no final newline.
std::string settings_to_text(const BrowserSettings& settings);

qova::base::Result<std::filesystem::path> browser_settings_path(const Host& host);
BrowserSettings read_browser_settings(const Host& host);
// Writes the file in place. Errors: "no app data dir: {}",
// "mkdir app data: {}", "write browser-settings.json: {}".
qova::base::Result<void> write_browser_settings(const Host& host, const BrowserSettings& settings);

// The identity kept by `state` (bridge_state.h): its first call computes it
// (compute_device_id on the data folder's file), later calls return it.
std::string browser_device_id(BridgeState& state, const Host& host);
// The trimmed content of `file` when not blank; otherwise a new identity,
// written to `file` (a failure is printed on standard error). No file: a
// new identity, stored nowhere.
std::string compute_device_id(const std::optional<std::filesystem::path>& file);
// "desktop-browser:" + hex nanoseconds since the epoch + hex pid.
std::string generate_device_id();

}  // namespace qova_desktop_app_lib::browser

namespace qova_desktop_app_lib::commands {
template <>
struct Decode<browser::BrowserSettings> {
  static Result<browser::BrowserSettings> from(const Json& v) { return browser::settings_from_json(v); }
};
}  // namespace qova_desktop_app_lib::commands
