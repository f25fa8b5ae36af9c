/*
 * Holds the BridgeState in use in one process-wide slot and builds the Host that the bridge code
 * runs against. install_bridge_state fills the slot, and bridge_state hands out shared ownership
 * or fails with kBridgeNotRunning while it is empty.
 */
#include "src/browser_bridge/browser/host.h"

#include "src/browser_bridge/browser/bridge_state.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::browser {
namespace {

// Where the module's services find the state in use.
commands::StateInUse<BridgeState>& state_in_use() {
  static commands::StateInUse<BridgeState> s;
  return s;
}

// Contents/Resources of the bundle that holds the running executable
// (…/Contents/MacOS/<exe>).
qova::base::Result<std::filesystem::path> bundle_resource_dir() {
  std::error_code ec;
  // The kernel's link names the running executable whatever the working directory or argv[0] may
  // be.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return qova::base::fail("The executable's own path is unknown: " + ec.message());
  const auto macos = exe.parent_path();
  // For /opt/X.app/Contents/MacOS/app the two names match and the result is
  // /opt/X.app/Contents/Resources.
  if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents")
    return qova::base::fail("The executable does not run from an application bundle.");
  return macos.parent_path() / "Resources";
}

}  // namespace

void install_bridge_state(const std::shared_ptr<BridgeState>& state) { state_in_use().install(state); }

qova::base::Result<std::shared_ptr<BridgeState>> bridge_state() {
  if (auto state = state_in_use().get()) return state;
  return qova::base::fail(kBridgeNotRunning);
}

Host host_of(const BridgeState& state) {
  // Defaults go into a copy, so the state's own host stays as given and a member that was supplied
  // wins.
  Host h = state.given_host();
  if (!h.data_dir) h.data_dir = [] { return qova::base::data_dir(); };
  if (!h.resource_dir) h.resource_dir = bundle_resource_dir;
  if (!h.env) h.env = qova::base::process_env();
  // With an empty sink in place, callers such as ensure_deps can emit without a null test.
  if (!h.emit) h.emit = [](std::string_view, const Json&) {};
  return h;
}

}  // namespace qova_desktop_app_lib::browser
