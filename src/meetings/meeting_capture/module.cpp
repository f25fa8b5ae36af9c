/*
 * Plugs the capture into the application: setup builds it and registers it with what others need
 * from it, and stop closes it at quit.
 */
#include "src/meetings/meeting_capture/meeting_capture.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  auto stand_in = context.stand_in<Options>();
  Options options = stand_in ? *stand_in : Options{};
  // Filled in before the options are moved, so the capture and the registry share one Recordings
  // and look in the same folder.
  if (!options.recordings) options.recordings = std::make_shared<Recordings>();
  context.manage(options.recordings);
  auto capture = std::make_shared<MeetingCapture>(std::move(options));
  context.manage(std::make_shared<sleep_watch::CaptureProbe>(sleep_watch::CaptureProbe{sleep_probe(capture)}));
  context.manage(std::move(capture));
  return {};
}

// The capture thread calls the level function, which reaches the App: it
// ends here, before the App goes.
void stop(qova::shell::App&, const commands::StateRegistry& states) {
  if (auto* capture = states.get<MeetingCapture>()) capture->close();
}

}  // namespace

sleep_watch::IsCapturing sleep_probe(std::weak_ptr<MeetingCapture> capture) {
  // The weak pointer keeps the probe from prolonging the capture's life; the lock holds it just
  // for the question.
  return [capture = std::move(capture)] {
    auto held = capture.lock();
    return held && held->is_capturing();
  };
}

commands::Module descriptor() {
  return {.name = "meeting_capture", .setup = setup, .register_commands = register_commands, .stop = stop};
}

}  // namespace qova_desktop_app_lib::meeting_capture
