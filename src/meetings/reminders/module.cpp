/*
 * Plugs in the reminders module: setup puts the shared Reminders into managed state, where the
 * reminder command looks it up.
 */
#include "src/meetings/reminders/reminders.h"

namespace qova_desktop_app_lib::reminders {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  context.manage(Reminders::watch(context.app()));
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "reminders", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::reminders
