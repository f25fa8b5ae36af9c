#include "src/meetings/meeting/meeting.h"

namespace qova_desktop_app_lib::meeting {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  if (auto stand_in = context.stand_in<WatcherStart>()) {
    if (stand_in->start) stand_in->start(context.app());
  } else {
    start_watcher(context.app());
  }
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "meeting", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::meeting
