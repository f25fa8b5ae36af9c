/*
 * Describes this module to the application: its name and the function that registers its commands.
 */
#include "src/accounts/integrations/commands.h"

namespace qova_desktop_app_lib::integrations {

commands::Module descriptor() { return {.name = "integrations", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::integrations
