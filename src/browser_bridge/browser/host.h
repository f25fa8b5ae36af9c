#pragma once
// What the browser bridge runs against: the application's folders, its
// environment (HOME, PATH, QOVA_SERVER_URL), the event sink of its windows
// and the time limits of one-off tool runs. The application installs its
// own at start-up (set_host); tests install theirs. Children still inherit
// the process's real environment; the lookup only decides what this code
// reads from it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/xdg.h"

namespace qova_desktop_app_lib::browser {

using Json = nlohmann::ordered_json;
using DirFn = std::function<qova::base::Result<std::filesystem::path>()>;

struct Host {
  DirFn data_dir;             // null: the XDG data folder
  DirFn resource_dir;         // null: Contents/Resources of the bundle the executable runs from
  qova::base::EnvLookup env;  // null: the process environment
  // Sends an event to every window; null: events go nowhere.
  std::function<void(std::string_view event, const Json& payload)> emit;
  std::chrono::seconds run_limit{120};  // browser_run, vault delete and list
  std::chrono::seconds save_limit{60};  // vault save, from the closing of its input
};

// Replaces the host of the state in use (bridge_state.h; fields left empty
// take their default). Thread-safe; later calls see the new host.
void set_host(Host host);
// The host of the state in use, every default filled in.
Host host();

}  // namespace qova_desktop_app_lib::browser
