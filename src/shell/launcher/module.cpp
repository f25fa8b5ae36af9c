#include "src/shell/launcher/launcher.h"

namespace qova_desktop_app_lib::launcher {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  register_startup_shortcut(context.app());
  return {};
}

// The shortcut's event thread is joined while the App is whole.
void stop(qova::shell::App& app, const commands::StateRegistry&) { stop_global_shortcuts(app); }

}  // namespace

commands::Module descriptor() {
  return {.name = "launcher", .setup = setup, .register_commands = register_commands, .stop = stop};
}

}  // namespace qova_desktop_app_lib::launcher
