#include "src/meetings/meeting/meeting.h"

namespace qova_desktop_app_lib::meeting {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  if (context.switches().start_meeting_watcher) context.switches().start_meeting_watcher(context.app());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "meeting", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::meeting
