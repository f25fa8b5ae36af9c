#pragma once
// The application's fixed configuration: identity, the configured windows,
// plugin settings and the per-window capability tables. Built once, by the
// context builder at start-up; nothing here is read from disk.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/assets.h"
#include "platform/shell/capabilities.h"

namespace qova_desktop_app_lib {

inline constexpr std::string_view kProductName = "Qova";
inline constexpr std::string_view kVersion = "0.88.17";
inline constexpr std::string_view kIdentifier = "com.tessiro.desktop";
inline constexpr std::string_view kDescription = "Qova AI desktop app";
inline constexpr std::string_view kMainWindowTitle = "Qova Workspace";

struct UpdaterSettings {
  std::string endpoint_path = "/qova-desktop/latest.json";
  // The minisign public key is a build setting (net::Endpoints,
  // updaterPublicKey); the updater plugin takes it from there.
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kIdentifier};
  std::vector<qova::shell::WindowConfig> windows;  // in order; the first is the main window
  std::vector<std::string> deep_link_schemes{"qova"};
  UpdaterSettings updater;
};

// What the context builder produces.
struct AppContext {
  AppConfig config;
  qova::shell::AssetTable assets;
  qova::shell::Capabilities capabilities;
};

// The shipped configuration: one window, "main".
AppConfig default_config();
// The capability tables and scopes, with $HOME and $APPCACHE from the
// given folders (empty: the variable is unset and its scopes match nothing).
qova::shell::Capabilities default_capabilities(const std::string& home, const std::string& app_cache);
// Builds the whole context from the embedded assets.
AppContext build_context(std::span<const qova::shell::AssetEntry> assets,
                         std::span<const std::string_view> script_hashes);

}  // namespace qova_desktop_app_lib
