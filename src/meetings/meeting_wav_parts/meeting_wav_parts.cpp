/*
 * Checks that an open file is a 16 kHz stereo WAV with the plain 44-byte header, then divides its
 * frames into consecutive parts and can build a standalone header for each. Planning takes a
 * snapshot of size and modification time first, reads the header, does the size arithmetic and
 * takes a second snapshot, so a plan is returned only if the two agree. The snapshot travels to
 * and from JSON under the same two keys, which lets a later step compare it again.
 */
#include "src/meetings/meeting_wav_parts/meeting_wav_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fd.h"

namespace qova_desktop_app_lib::meeting_wav_parts {
namespace {

using qova::base::fail;

// Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24 would
// not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// std::to_string has no 128-bit overload, so the digits are taken from the low end and put in
// front. Zero needs its own case, since the loop would leave the string empty.
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

bool read_exact_at(int fd, std::uint8_t* buf, std::size_t n, off_t at) {
  return qova::base::pread_exact(fd, buf, n, at) == static_cast<ssize_t>(n);
}

}  // namespace

// A full part holds 2,097,136 frames, so its data size is 8,388,544 bytes and the 32-bit fields
// have ample room. A hand-built part with a much larger frame_count would be cut to 32 bits here.
std::array<std::uint8_t, 44> WavPart::header() const {
  std::array<std::uint8_t, 44> h{};
  const auto data = static_cast<std::uint32_t>(4 * frame_count);
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, data + 36);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, 2);
  put32(h.data() + 24, kSampleRate);
  put32(h.data() + 28, 64000);
  put16(h.data() + 32, 4);
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data);
  return h;
}

commands::Json WavSourceSnapshot::to_json() const {
  commands::Json j = commands::Json::object();
  j["sizeBytes"] = size_bytes;
  // Kept as a string: present-day nanosecond counts exceed 2^53, beyond which a reader that stores
  // numbers as doubles loses digits.
  j["modifiedNs"] = modified_ns;
  return j;
}

commands::Json WavPlan::to_json() const {
  commands::Json j = commands::Json::object();
  j["source"] = source.to_json();
  j["sampleRate"] = sample_rate;
  j["totalFrames"] = total_frames;
  commands::Json list = commands::Json::array();
  for (const auto& p : parts) {
    commands::Json e = commands::Json::object();
    e["partIndex"] = p.part_index;
    e["firstFrame"] = p.first_frame;
    e["frameCount"] = p.frame_count;
    e["byteLength"] = p.byte_length;
    list.push_back(std::move(e));
  }
  j["parts"] = std::move(list);
  return j;
}

Result<WavSourceSnapshot> snapshot(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("The recording file is unavailable.");
  if (!S_ISREG(st.st_mode)) return fail("The recording path is invalid.");
  if (st.st_mtim.tv_sec < 0) return fail("The recording modification time is invalid.");
  // Widened before multiplying, so no non-negative 64-bit second count can wrap.
  unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return WavSourceSnapshot{static_cast<std::uint64_t>(st.st_size), decimal(ns)};
}

Result<WavPlan> plan_file(int fd, bool native_spool) {
  auto s0 = QOVA_TRY(snapshot(fd));
  const std::uint64_t size = s0.size_bytes;
  if (size < kMinFileBytes || size > kMaxFileBytes)
    return fail("The recording WAV size is unsupported; its source is kept on this device.");

  std::uint8_t h[44];
  if (!read_exact_at(fd, h, sizeof h, 0)) return fail("The recording WAV header could not be read.");
  const bool format_ok = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
                         std::memcmp(h + 12, "fmt ", 4) == 0 && le32(h + 16) == 16 && le16(h + 20) == 1 &&
                         le16(h + 22) == 2 && le32(h + 24) == kSampleRate && le32(h + 28) == 64000 &&
                         le16(h + 32) == 4 && le16(h + 34) == 16 && std::memcmp(h + 36, "data", 4) == 0;
  if (!format_ok) return fail("The recording WAV format is unsupported; its source is kept on this device.");

  const std::uint64_t declared = le32(h + 40);
  // The data limit plus 36 is exactly 4,294,967,295, the largest value the RIFF size field can
  // hold. The sum is done in 64 bits, so an oversized declaration cannot wrap around into a match.
  if (declared > kMaxDataBytes || le32(h + 4) != declared + 36)
    return fail("The recording WAV header is inconsistent; its source is kept on this device.");
  // The header is 44 bytes, itself a multiple of 4, so testing the whole file size also tests the
  // audio. With the 45-byte minimum, the smallest file that passes is 48 bytes, one frame.
  if (size % 4 != 0)
    return fail("The recording WAV ends in an incomplete sample frame; its source is kept on this device.");
  const std::uint64_t present = size - kHeaderBytes;
  if (declared % 4 != 0 || present < declared)
    return fail("The recording WAV header declares incomplete audio; its source is kept on this device.");
  if (present != declared && !native_spool)
    return fail("The recording WAV size differs from its header; its source is kept on this device.");

  WavPlan plan;
  plan.total_frames = present / 4;
  std::uint64_t first = 0;
  std::uint32_t index = 0;
  while (first < plan.total_frames) {
    // For 5,000,000 frames this gives parts starting at 0, 2,097,136 and 4,194,272, the last one
    // holding 805,728 frames. At least one frame is present by now, so a plan has at least one
    // part.
    std::uint64_t count = std::min(plan.total_frames - first, kMaxPartFrames);
    plan.parts.push_back(WavPart{index, first, count, kHeaderBytes + 4 * count});
    first += count;
    ++index;
  }

  // This applies to spools as well: one that grows between the two snapshots is refused, and the
  // caller has to plan again.
  auto s1 = QOVA_TRY(snapshot(fd));
  if (s1 != s0) return fail("The recording changed while it was being planned; its source is kept on this device.");
  plan.source = std::move(s0);
  return plan;
}

}  // namespace qova_desktop_app_lib::meeting_wav_parts

namespace qova_desktop_app_lib::commands {

Result<meeting_wav_parts::WavSourceSnapshot> Decode<meeting_wav_parts::WavSourceSnapshot>::from(const Json& v) {
  using meeting_wav_parts::WavSourceSnapshot;
  return decode_record(v, "WavSourceSnapshot", Field{"sizeBytes", &WavSourceSnapshot::size_bytes},
                       Field{"modifiedNs", &WavSourceSnapshot::modified_ns});
}

}  // namespace qova_desktop_app_lib::commands
