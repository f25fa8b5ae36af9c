#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"
#include "src/meetings/meeting_capture/meeting_capture.h"

namespace qova_desktop_app_lib::meeting_audio_upload {
namespace {

// Planning and uploads of a recording wait until no capture runs. The
// environment is process-wide, so it holds the state map only weakly.
qova::base::Result<void> setup(commands::SetupContext& context) {
  Environment env;
  env.is_capturing = [weak = std::weak_ptr(context.states().map())] {
    auto map = weak.lock();
    auto* capture = map ? map->get<meeting_capture::MeetingCapture>() : nullptr;
    return capture && capture->is_capturing();
  };
  set_environment(std::move(env));
  return {};
}

}  // namespace

commands::Module descriptor() {
  return {.name = "meeting_audio_upload", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::meeting_audio_upload
