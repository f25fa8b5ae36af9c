/*
 * Plugs in the power commands and, during setup, hands one shared SaveKeepAwake to the context to
 * manage.
 */
#include "src/shell/power/power.h"

namespace qova_desktop_app_lib::power {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  context.manage(std::make_shared<SaveKeepAwake>());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "power", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::power
