/*
 * Describes the recorder module by name and commands; it has no setup step.
 */
#include "src/meetings/recorder/recorder.h"

namespace qova_desktop_app_lib::recorder {

commands::Module descriptor() { return {.name = "recorder", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::recorder
