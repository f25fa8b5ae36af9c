/*
 * Turns raw capture bytes into float samples in a shared buffer and manages the stream that
 * delivers them. Opening makes the buffer first, gives the stream a callback that appends to it,
 * then starts the stream and returns both together. Teardown drops only the stream, so samples
 * already captured can still be drained from the buffer.
 */
#include "src/meetings/meeting_capture/system_tap.h"

#include <bit>
#include <cstdint>

#include "src/meetings/meeting_capture/console.h"

namespace qova_desktop_app_lib::meeting_capture {

void append_f32_le(std::span<const std::byte> bytes, audio::CaptureBuffer& buffer) {
  if (bytes.data() == nullptr || bytes.size() < 4) return;
  auto guard = buffer.samples.lock();
  if (!guard) return;
  // Appended a run at a time.
  constexpr std::size_t kRun = 256;
  float run[kRun];
  std::size_t n = 0;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t bits = 0;
    // Assembled byte by byte, so the host's byte order does not matter: 00 00 80 3F gives
    // 0x3F800000, which is 1.0.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[i + b]) << (8 * b);
    run[n++] = std::bit_cast<float>(bits);
    if (n == kRun) {
      (*guard)->insert((*guard)->end(), run, run + n);
      n = 0;
    }
  }
  (*guard)->insert((*guard)->end(), run, run + n);
}

std::optional<OpenedSystemAudio> open_system_audio(audio::AudioHost* host, const std::string& host_error) {
  if (!host) {
    print_line("system audio: shareable content failed: " + host_error);
    return std::nullopt;
  }
  auto buffer = std::make_shared<audio::CaptureBuffer>();
  // The callback keeps its own reference, so the buffer lives as long as the callback does.
  auto stream = host->open_system_audio([buffer](std::span<const std::byte> bytes) { append_f32_le(bytes, *buffer); });
  if (!stream) {
    print_line("system audio: shareable content failed: " + stream.error().message);
    return std::nullopt;
  }
  if (!*stream) return std::nullopt;
  if (auto started = (**stream)->start(); !started) {
    print_line("system audio: start failed: " + started.error().message);
    return std::nullopt;
  }
  return OpenedSystemAudio{std::move(**stream), std::move(buffer)};
}

void teardown(OpenedSystemAudio& opened) {
  if (!opened.stream) return;
  (void)opened.stream->stop();
  opened.stream.reset();
}

}  // namespace qova_desktop_app_lib::meeting_capture
