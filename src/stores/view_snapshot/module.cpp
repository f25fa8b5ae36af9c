/*
 * Hands the snapshot command's registration function to the application under the module's name.
 */
#include "src/stores/view_snapshot/view_snapshot.h"

namespace qova_desktop_app_lib::view_snapshot {

commands::Module descriptor() { return {.name = "view_snapshot", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::view_snapshot
