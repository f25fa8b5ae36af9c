#include "src/meetings/meeting_capture/meeting_capture.h"
#include "src/shell/sleep_watch/sleep_watch.h"

namespace qova_desktop_app_lib::sleep_watch {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  auto* capture = context.app().state<meeting_capture::MeetingCapture>();
  spawn(context.app(), [capture] { return capture && capture->is_capturing(); });
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "sleep_watch", .setup = setup}; }

}  // namespace qova_desktop_app_lib::sleep_watch
