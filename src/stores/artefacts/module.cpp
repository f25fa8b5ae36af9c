/*
 * Describes the artefacts module to the application: its name and its command registration.
 */
#include "src/stores/artefacts/artefacts.h"

namespace qova_desktop_app_lib::artefacts {

commands::Module descriptor() { return {.name = "artefacts", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::artefacts
