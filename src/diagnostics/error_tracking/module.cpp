#include "src/diagnostics/error_tracking/telemetry.h"

namespace qova_desktop_app_lib::error_tracking {
namespace {

// The rows borrow the application's telemetry (its owner is the process).
qova::base::Result<void> setup(commands::SetupContext& context) {
  context.manage(std::shared_ptr<Telemetry>(&telemetry(), [](Telemetry*) {}));
  return {};
}

}  // namespace

commands::Module descriptor() {
  return {.name = "error_tracking", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::error_tracking
