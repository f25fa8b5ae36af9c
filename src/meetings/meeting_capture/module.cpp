#include "src/meetings/meeting_capture/meeting_capture.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  context.manage(std::make_shared<MeetingCapture>());
  return {};
}

}  // namespace

commands::Module descriptor() {
  return {.name = "meeting_capture", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::meeting_capture
