#include "src/meetings/meeting_capture/meeting_capture.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  auto capture = std::make_shared<MeetingCapture>();
  context.manage(std::make_shared<sleep_watch::CaptureProbe>(sleep_watch::CaptureProbe{sleep_probe(capture)}));
  context.manage(std::move(capture));
  return {};
}

}  // namespace

sleep_watch::IsCapturing sleep_probe(std::weak_ptr<MeetingCapture> capture) {
  return [capture = std::move(capture)] {
    auto held = capture.lock();
    return held && held->is_capturing();
  };
}

commands::Module descriptor() {
  return {.name = "meeting_capture", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::meeting_capture
