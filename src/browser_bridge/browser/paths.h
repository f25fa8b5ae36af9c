#pragma once
// Where the bridge's programs and files are, the PATH every child of the
// bridge gets, the tool's socket folder, and the variables that mark a
// child as ours for the leftover-process reaper.
//
// Every call recomputes its paths (no state). Only the socket folder is
// ever written, and it is created owner-only (0700): the tool's sockets
// accept commands that drive the user's browser.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/os/child.h"
#include "src/browser_bridge/browser/host.h"

namespace qova_desktop_app_lib::browser {

namespace fs = std::filesystem;
using qova::base::Result;

inline constexpr std::string_view kOwnerMarker = "qova-desktop";

std::optional<fs::path> node_runtime_dir(const Host& host);
std::optional<fs::path> bundled_node_exe(const Host& host);
// The bundled Node running npm's entry when both are there, else the bare
// "npm"; kill-on-drop off. Callers add arguments and environment.
qova::os::ChildCommand npm_command(const Host& host);
std::string enriched_path(const Host& host);

// Errors are "no app data dir: {}" with the resolver's text.
Result<fs::path> bridge_node_dir(const Host& host);
Result<fs::path> agent_browser_socket_dir(const Host& host);
// The installed launcher in the prefix, else the bare "agent-browser".
fs::path agent_browser_bin(const Host& host);
fs::path bridge_script_path(const Host& host);
// bridge_node_dir + node_modules/agent-browser/bin (the tool's daemons).
Result<fs::path> agent_browser_daemon_dir(const Host& host);

// The socket folder, created (with parents) when missing. Error:
// "mkdir agent-browser socket dir: {}".
Result<fs::path> prepared_agent_browser_socket_dir(const Host& host);
// The marker variables of one-off tool runs, and those of the bridge.
// On an error the command is left as it was.
Result<void> isolate_agent_browser(const Host& host, qova::os::ChildCommand& command);
Result<void> configure_bridge_agent_browser(const Host& host, qova::os::ChildCommand& command);

// `s` without white space at either end.
std::string trim_whitespace(std::string_view s);

// The "version" text of a package.json (duplicate keys allowed, the last
// one counting, as npm reads them), when it is a string.
std::optional<std::string> package_version(std::string_view package_json);
// package_version of <package_dir>/package.json.
std::optional<std::string> installed_package_version(const fs::path& package_dir);

}  // namespace qova_desktop_app_lib::browser
