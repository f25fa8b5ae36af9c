/*
 * Describes the module by its name and the function that registers its command.
 */
#include "src/accounts/custom_mcp/commands.h"

namespace qova_desktop_app_lib::custom_mcp {

commands::Module descriptor() { return {.name = "custom_mcp", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::custom_mcp
