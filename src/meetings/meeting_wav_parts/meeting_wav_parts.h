#pragma once
// Planning of meeting recordings: a 16 kHz stereo 16-bit PCM WAV file with
// the canonical 44-byte header is cut into parts of at most 2,097,136
// frames, each sent later with a fresh header of its own so that it stays
// below 8 MiB. A plan carries a fingerprint of the file (size and
// modification time) that the upload compares again.
//
// Nothing here writes to a recording. Every refusal about the content
// ends with "its source is kept on this device.".
//
// Threading: plain functions over an open descriptor; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "src/commands/decode.h"

namespace qova_desktop_app_lib::meeting_wav_parts {

using qova::base::Result;

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint64_t kHeaderBytes = 44;
inline constexpr std::uint64_t kMinFileBytes = 45;
inline constexpr std::uint64_t kMaxFileBytes = 4'294'967'303ull;
inline constexpr std::uint64_t kMaxDataBytes = 4'294'967'259ull;
inline constexpr std::uint64_t kMaxPartFrames = 2'097'136ull;

struct WavSourceSnapshot {
  std::uint64_t size_bytes = 0;
  // Whole nanoseconds since the Unix epoch, in decimal digits.
  std::string modified_ns;
  bool operator==(const WavSourceSnapshot&) const = default;
  commands::Json to_json() const;
};

struct WavPart {
  std::uint32_t part_index = 0;
  std::uint64_t first_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t byte_length = 0;  // 44 + 4 x frame_count
  bool operator==(const WavPart&) const = default;
  // The 44 header bytes of this part as a WAV file of its own.
  std::array<std::uint8_t, 44> header() const;
};

struct WavPlan {
  WavSourceSnapshot source;
  std::uint32_t sample_rate = kSampleRate;
  std::uint64_t total_frames = 0;
  std::vector<WavPart> parts;
  commands::Json to_json() const;
};

// The fingerprint of the open file (its own metadata, not a path's).
Result<WavSourceSnapshot> snapshot(int fd);

// Checks the header and sizes of the open file and cuts its frames into
// parts; reads only the 44 header bytes. With `native_spool` the header may
// declare less audio than the file holds (a spool still being recorded
// refreshes its header only now and then); the plan then covers every
// frame present. Which paths name a spool is the recordings folder's to
// say (meeting_capture::is_native_spool).
Result<WavPlan> plan_file(int fd, bool native_spool);

}  // namespace qova_desktop_app_lib::meeting_wav_parts

namespace qova_desktop_app_lib::commands {
// {"sizeBytes": number, "modifiedNs": string} or [sizeBytes, modifiedNs].
template <>
struct Decode<meeting_wav_parts::WavSourceSnapshot> {
  static Result<meeting_wav_parts::WavSourceSnapshot> from(const Json& v);
};
}  // namespace qova_desktop_app_lib::commands
