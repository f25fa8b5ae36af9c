#pragma once
// The system audio of a recording: other applications' sound as mono
// 32-bit float samples at 16000 Hz in a CaptureBuffer.
#include <memory>
#include <optional>
#include <span>

#include "platform/os/audio.h"

namespace qova_desktop_app_lib::meeting_capture {

namespace audio = qova::os::audio;

// One delivered audio buffer: consecutive groups of 4 little-endian bytes,
// each a float, appended as delivered; a buffer under 4 bytes adds
// nothing and 1 to 3 trailing bytes are ignored. A poisoned buffer drops
// the delivery.
void append_f32_le(std::span<const std::byte> bytes, audio::CaptureBuffer& buffer);

struct OpenedSystemAudio {
  std::unique_ptr<audio::SystemAudioStream> stream;
  std::shared_ptr<audio::CaptureBuffer> buffer;
};

// Opens and starts the system audio; prints its failures and answers
// none. A system with no output answers none without a message.
std::optional<OpenedSystemAudio> open_system_audio(audio::AudioHost* host, const std::string& host_error);

// Stops the capture (a failure is ignored) and releases the stream.
void teardown(OpenedSystemAudio& opened);

}  // namespace qova_desktop_app_lib::meeting_capture
