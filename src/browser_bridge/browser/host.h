#pragma once
// What the browser bridge runs against: the application's folders, its
// environment (HOME, PATH, QOVA_SERVER_URL), the event sink of its windows
// and the time limits of one-off tool runs. The application installs its
// own with the module's state at start-up; a test gives its own state its
// own. Children still inherit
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

class BridgeState;

// The host of `state` (bridge_state.h), every default filled in.
Host host_of(const BridgeState& state);

}  // namespace qova_desktop_app_lib::browser
