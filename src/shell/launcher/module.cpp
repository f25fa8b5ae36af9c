#include "src/shell/launcher/launcher.h"

namespace qova_desktop_app_lib::launcher {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  register_startup_shortcut(context.app());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "launcher", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::launcher
