#pragma once
// The spool: one growing stereo 16-bit PCM WAV file at 16000 Hz, the
// microphone on the left and the system audio on the right.
//
// Layout: the canonical 44-byte RIFF/WAVE header (one "fmt " chunk of 16
// bytes: PCM, 2 channels, 16000 Hz, 64000 bytes/s, block align 4, 16 bits;
// then the "data" chunk), then frames of two little-endian int16 samples.
// The RIFF size (offset 4) is 36 + the data size (offset 40). Readers may
// open the file while it grows: the header is brought up to date every
// tenth tick (about once a second) and made exact by finish; between two
// refreshes the file holds at least the frames the header declares.
//
// The data size is a 32-bit field, so a spool holds at most kMaxSpoolFrames
// frames (4,294,967,256 data bytes, about 18.6 hours); audio beyond that is
// not written (one line is printed) while the recording keeps ticking.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/os/audio.h"
#include "platform/rt/cancel.h"

namespace qova_desktop_app_lib::meeting_capture {

namespace audio = qova::os::audio;

inline constexpr std::size_t kSpoolBufferBytes = 8192;
inline constexpr std::size_t kOverflowCap = 160000;  // samples per source: 10 s
inline constexpr std::uint64_t kMaxSpoolFrames = 1'073'741'814;
inline constexpr std::chrono::milliseconds kTickPeriod{100};
inline constexpr std::string_view kLevelEvent = "meeting-capture://level";

// A float sample as stored: clamped to [-1, 1], times 32767, truncated
// toward zero; NaN is 0.
std::int16_t to_pcm16(float x);

// Removes the aligned runs: with both buffers, as many samples from each as
// the shorter one held when measured; with one, all of it. A poisoned
// buffer counts as empty and is left alone. Null means "source not open".
std::pair<std::vector<float>, std::vector<float>> take_aligned(audio::CaptureBuffer* mic, audio::CaptureBuffer* system);

// The oldest samples above kOverflowCap, removed, in order.
std::vector<float> drain_over_cap(audio::CaptureBuffer& buffer);

class SpoolMixer {
 public:
  // Creates the file and writes its header (declaring no data yet):
  // "Couldn't create the recording file: {}", or "Couldn't write the
  // recording to disk: {}" when the header does not fit. A file left
  // behind by a failed header is the caller's to remove.
  static qova::base::Result<SpoolMixer> create(const std::filesystem::path& path,
                                               std::uint64_t frame_limit = kMaxSpoolFrames);
  SpoolMixer(SpoolMixer&& other) noexcept;
  SpoolMixer& operator=(SpoolMixer&&) = delete;
  SpoolMixer(const SpoolMixer&) = delete;
  ~SpoolMixer();

  // One pass of the mixing loop; the two RMS levels of what it took, or
  // "Couldn't write the recording to disk: {}".
  qova::base::Result<std::pair<float, float>> tick(audio::CaptureBuffer* mic, audio::CaptureBuffer* system);
  // Writes everything left, makes the header exact and closes the file;
  // the frames written.
  qova::base::Result<std::uint64_t> finish(audio::CaptureBuffer* mic, audio::CaptureBuffer* system);
  // After a failed write: makes the header cover what reached the disk,
  // closes the file, reports nothing.
  void abandon();
  // Frame by frame, the shorter side padded with silence.
  qova::base::Result<void> write_mixed(std::span<const float> left, std::span<const float> right);

  std::uint64_t frames() const { return frames_; }

 private:
  SpoolMixer(int fd, std::uint64_t frame_limit);
  qova::base::Result<void> flush();
  qova::base::Result<void> write_sizes(std::uint32_t data_size);
  void close_file();

  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t data_size_ = 0;
  std::uint64_t frames_ = 0;
  std::uint32_t ticks_ = 0;
  std::uint64_t frame_limit_;
  bool limit_reported_ = false;
};

// min(3 × max(mic, system), 1), where a NaN operand yields the other one.
float meter_level(float mic, float system);

// Sleeps 100 ms (a cancel of `stop` wakes it at once), takes in what the
// sources delivered meanwhile (`pull`, when given), ticks and reports the
// level, until `stop` is seen cancelled after a tick; ends with the first
// failing tick's sentence.
qova::base::Result<void> run_mixing_loop(SpoolMixer& mixer, audio::CaptureBuffer* mic, audio::CaptureBuffer* system,
                                         const qova::rt::CancelToken& stop,
                                         const std::function<void(float)>& emit_level,
                                         const std::function<void()>& pull = nullptr);

}  // namespace qova_desktop_app_lib::meeting_capture
