#include "src/meetings/reminders/reminders.h"

namespace qova_desktop_app_lib::reminders {

commands::Module descriptor() { return {.name = "reminders", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::reminders
