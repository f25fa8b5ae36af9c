#include "src/shell/tray/tray.h"

namespace qova_desktop_app_lib::tray {
namespace {

// A failing tray is reported and start-up goes on.
qova::base::Result<void> setup(commands::SetupContext& context) {
  setup_or_report(context.app(), context.stand_in<TrayShell>());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "tray", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::tray
