/*
 * Wraps the scheduler in a module descriptor; setup resolves the data folder before handing it to
 * start, so a failed lookup ends setup with that error.
 */
#include "src/scheduler/commands.h"
#include "src/scheduler/setup.h"

namespace qova_desktop_app_lib::scheduler {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  auto data = QOVA_TRY(context.data_dir());
  return start(context.app(), context.states(), data);
}

void stop(qova::shell::App& app, const commands::StateRegistry&) { stop_engine(app); }

}  // namespace

commands::Module descriptor() {
  return {.name = "scheduler", .setup = setup, .register_commands = register_commands, .stop = stop};
}

}  // namespace qova_desktop_app_lib::scheduler
