#include "src/diagnostics/error_tracking/telemetry.h"

namespace qova_desktop_app_lib::error_tracking {

commands::Module descriptor() { return {.name = "error_tracking", .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::error_tracking
