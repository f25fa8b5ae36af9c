#include "src/browser_bridge/browser/bridge.h"
#include "src/browser_bridge/browser/bridge_state.h"
#include "src/browser_bridge/browser/commands.h"
#include "src/browser_bridge/browser/host.h"

namespace qova_desktop_app_lib::browser {
namespace {

// The module's state, in the App's managed state and in use from here on,
// with the bridge's folders and window events; then the sweep of what
// earlier runs left behind.
qova::base::Result<void> setup(commands::SetupContext& context) {
  Host h;
  h.data_dir = context.data_dir_resolver();
  // A status event that a reader on the pool sends after quit reaches
  // nothing: the App's gate is closed then.
  h.emit = [gate = context.app().gate()](std::string_view event, const Json& payload) {
    gate->with([&](qova::shell::App& app) { (void)app.emit(event, payload); });
  };
  auto state = std::make_shared<BridgeState>(std::move(h));
  context.manage(state);
  install_bridge_state(state);
  remember_reaper_identity(*state, host_of(*state));
  if (auto stand_in = context.stand_in<LeftoverSweep>()) {
    if (stand_in->run) stand_in->run();
  } else {
    reap_leftovers_in_background(*state);
  }
  return {};
}

// The bridge stops, and leftover processes are swept, before the run ends.
void on_run_event(qova::shell::App& app, qova::shell::RunEvent event) {
  if (event != qova::shell::RunEvent::ExitRequested && event != qova::shell::RunEvent::Exit) return;
  if (auto* state = app.state<BridgeState>()) stop_bridge(*state);
}

}  // namespace

commands::Module descriptor() {
  return {.name = "browser", .setup = setup, .register_commands = register_commands, .on_run_event = on_run_event};
}

}  // namespace qova_desktop_app_lib::browser
