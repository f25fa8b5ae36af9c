/*
 * Module entry that contributes only a command registration function and no setup step.
 */
#include "src/shell/install_location/install_location.h"

namespace qova_desktop_app_lib::install_location {

commands::Module descriptor() { return {.name = "install_location", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::install_location
