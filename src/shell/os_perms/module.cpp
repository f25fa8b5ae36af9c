/*
 * Plugs in the permission commands; no setup or stop step is needed.
 */
#include "src/shell/os_perms/os_perms.h"

namespace qova_desktop_app_lib::os_perms {

commands::Module descriptor() { return {.name = "os_perms", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::os_perms
