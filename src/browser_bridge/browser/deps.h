#pragma once
// The bridge's private npm prefix ("bridge-node"): the browser tool, the
// device client at its pinned version and cross-spawn, and the tool's
// browser engine. The prefix on disk is the whole state.
//
// Installs are serialised by the installation lock of the state in use
// (bridge_state.h): a second install (a bridge start and a browser_install
// at once) waits for the first and then finds the prefix ready, so two npm
// runs never write the prefix together.
#include <string>

#include "platform/base/error.h"
#include "src/browser_bridge/browser/host.h"

namespace qova_desktop_app_lib::browser {

class BridgeState;

inline constexpr std::string_view kDeviceClientPackage = "@qova-ai-global/device-client";
inline constexpr std::string_view kDeviceClientVersion = "1.0.1";
inline constexpr std::string_view kSetupProgressEvent = "browser-setup-progress";

// Does nothing when everything is in place; otherwise installs all three
// packages and fetches the engine, sending the progress texts. The check
// and the installation hold the installation lock of `state`.
qova::base::Result<void> ensure_deps(BridgeState& state, const Host& host);

bool check_agent_browser(const Host& host);
// True when `program` (looked up on `path`) runs with "--version" and exits
// with code 0.
bool binary_reports_version(const std::string& program, const std::string& path);
bool check_node_npm(const Host& host);

}  // namespace qova_desktop_app_lib::browser
