#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"
#include "src/meetings/meeting_capture/meeting_capture.h"

namespace qova_desktop_app_lib::meeting_audio_upload {
namespace {

// The commands read the recordings the meeting capture writes, and plans
// and part uploads wait until no capture runs; the capture's step comes
// first in the module list. The capture is held weakly: it is closed and
// goes with the other states.
qova::base::Result<void> setup(commands::SetupContext& context) {
  const auto& map = context.states().map();
  auto recordings = map->shared<Recordings>();
  if (!recordings) return qova::base::fail("The meeting audio commands found no recordings folder.");
  Environment env;
  env.recordings = std::move(recordings);
  env.is_capturing = [weak = std::weak_ptr(map->shared<meeting_capture::MeetingCapture>())] {
    auto capture = weak.lock();
    return capture && capture->is_capturing();
  };
  context.manage(std::make_shared<Environment>(std::move(env)));
  return {};
}

}  // namespace

commands::Module descriptor() {
  return {.name = "meeting_audio_upload", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::meeting_audio_upload
