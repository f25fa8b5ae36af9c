/*
 * Writes a recording as a 16-bit stereo WAV file, microphone on the left and system audio on the
 * right. run_mixing_loop calls tick once per period; a tick takes samples from the capture
 * buffers, encodes them into a write buffer and now and then writes that out and refreshes the
 * sizes in the header. A recording ends with finish, which drains the capture buffers, or with
 * abandon, which saves just what was already encoded. Throughout, audio data is written before the
 * header sizes that declare it.
 */
#include "src/meetings/meeting_capture/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/base/fd.h"
#include "src/meetings/meeting_capture/console.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

constexpr std::string_view kWriteFailed = "Couldn't write the recording to disk: ";
constexpr std::string_view kEncodeFailed = "Couldn't finish encoding the recording: ";
constexpr std::uint32_t kTicksPerRefresh = 10;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  // Low byte first whatever the host's byte order, as WAV requires: 64000 is 0xFA00 and becomes 00
  // FA 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A new spool declares nothing at all, not even the 36 header bytes.
std::array<std::uint8_t, 44> header_bytes(std::uint32_t data_size, bool fresh = false) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so 44 - 8 = 36 header bytes are added to the
  // data.
  put_u32(h.data() + 4, fresh ? 0 : 36 + data_size);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  // Two channels of 16 bits make 4 bytes a frame, and 16000 frames a second make 64000 bytes a
  // second. These fields depend on each other and on the 4-byte frames write_mixed encodes, so
  // they change together.
  put_u16(h.data() + 22, 2);
  put_u32(h.data() + 24, 16000);
  put_u32(h.data() + 28, 64000);
  put_u16(h.data() + 32, 4);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_size);
  return h;
}

qova::base::Error io_error(std::string_view prefix, int err) {
  return qova::base::Error(std::string(prefix) + qova::base::errno_text(err));
}

// Removes up to `n` samples from the front; a poisoned buffer gives none.
std::vector<float> take_front(audio::CaptureBuffer& buffer, std::size_t n) {
  auto guard = buffer.samples.lock();
  if (!guard) return {};
  auto& q = **guard;
  // The clamp lets callers pass SIZE_MAX to take everything.
  n = std::min(n, q.size());
  std::vector<float> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::size_t length_of(audio::CaptureBuffer& buffer) {
  auto guard = buffer.samples.lock();
  return guard ? (*guard)->size() : 0;
}

void add_squares(std::span<const float> xs, float& sum) {
  for (float x : xs) sum += x * x;
}

float rms(float sum, std::size_t count) { return count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count)); }

}  // namespace

std::int16_t to_pcm16(float x) {
  // Tested first because clamp lets a NaN through and converting one to an integer is undefined.
  if (std::isnan(x)) return 0;
  // Within [-32767, 32767] after the clamp; the conversion truncates toward
  // zero.
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::pair<std::vector<float>, std::vector<float>> take_aligned(audio::CaptureBuffer* mic,
                                                               audio::CaptureBuffer* system) {
  if (mic && system) {
    // Both sides give the same count so that they stay in step: with 1600 microphone and 1500
    // system samples, 1500 pairs leave and 100 microphone samples wait for the next tick. A
    // poisoned buffer counts as empty, so the other side waits too, until drain_over_cap takes its
    // excess.
    std::size_t m = std::min(length_of(*mic), length_of(*system));
    auto a = take_front(*mic, m);
    auto b = take_front(*system, m);
    return {std::move(a), std::move(b)};
  }
  if (mic) return {take_front(*mic, SIZE_MAX), {}};
  if (system) return {{}, take_front(*system, SIZE_MAX)};
  return {};
}

std::vector<float> drain_over_cap(audio::CaptureBuffer& buffer) {
  auto guard = buffer.samples.lock();
  if (!guard) return {};
  auto& q = **guard;
  if (q.size() <= kOverflowCap) return {};
  // Just the oldest samples above the cap leave; the newest kOverflowCap stay queued for the other
  // source to pair with.
  auto excess = static_cast<std::ptrdiff_t>(q.size() - kOverflowCap);
  std::vector<float> out(q.begin(), q.begin() + excess);
  q.erase(q.begin(), q.begin() + excess);
  return out;
}

SpoolMixer::SpoolMixer(int fd, std::uint64_t frame_limit) : fd_(fd), frame_limit_(frame_limit) {
  buffer_.reserve(kSpoolBufferBytes);
  auto h = header_bytes(0, true);
  buffer_.assign(h.begin(), h.end());
}

// The moved-from mixer is left with -1, so its destructor does not close the descriptor the new
// one owns.
SpoolMixer::SpoolMixer(SpoolMixer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      data_size_(o.data_size_),
      frames_(o.frames_),
      ticks_(o.ticks_),
      frame_limit_(o.frame_limit_),
      limit_reported_(o.limit_reported_) {}

// Closes without writing: samples still in the write buffer are lost unless finish or abandon ran
// before.
SpoolMixer::~SpoolMixer() { close_file(); }

qova::base::Result<SpoolMixer> SpoolMixer::create(const std::filesystem::path& path, std::uint64_t frame_limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("Couldn't create the recording file: ", errno));
  SpoolMixer mixer(fd, std::min(frame_limit, kMaxSpoolFrames));
  // The header goes to the disk at once, so that a disk with no room for
  // it refuses the recording before it starts rather than at its first
  // write-out. It stays at the head of the write buffer too: the first
  // write-out puts the same bytes in the same place, and the file is still
  // written in whole buffers.
  const ssize_t w = qova::base::retry_eintr([&] { return ::pwrite(fd, mixer.buffer_.data(), 44, 0); });
  // A short write sets no errno, so it is reported as a full disk. pwrite leaves the file offset
  // at 0, which is why the first flush lands on the header again.
  if (w != 44) return std::unexpected(io_error(kWriteFailed, w < 0 ? errno : ENOSPC));
  return mixer;
}

void SpoolMixer::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

qova::base::Result<void> SpoolMixer::flush() {
  const bool written = qova::base::write_all(fd_, buffer_.data(), buffer_.size());
  // Saved before clear() can disturb it. The buffer is emptied even after a failure, so a later
  // flush, such as the one in abandon, does not write the same bytes twice.
  const int err = errno;
  buffer_.clear();
  if (!written) return std::unexpected(io_error(kWriteFailed, err));
  return {};
}

qova::base::Result<void> SpoolMixer::write_sizes(std::uint32_t data_size) {
  auto h = header_bytes(data_size);
  // The RIFF size is at byte 4 and the data size at byte 40. pwrite keeps the append position
  // where it is. Call this after a flush: the first flush still carries the fresh header and would
  // overwrite the sizes.
  for (std::size_t offset : {std::size_t{4}, std::size_t{40}}) {
    const ssize_t w =
        qova::base::retry_eintr([&] { return ::pwrite(fd_, h.data() + offset, 4, static_cast<off_t>(offset)); });
    if (w != 4) return std::unexpected(io_error(kWriteFailed, w < 0 ? errno : ENOSPC));
  }
  return {};
}

qova::base::Result<void> SpoolMixer::write_mixed(std::span<const float> left, std::span<const float> right) {
  std::size_t n = std::max(left.size(), right.size());
  // Guards the unsigned subtraction, which would wrap to a huge room once the limit is passed.
  std::uint64_t room = frame_limit_ > frames_ ? frame_limit_ - frames_ : 0;
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
  if (count < n && !limit_reported_) {
    limit_reported_ = true;
    print_line("the recording reached the largest size a WAV file can hold; later audio is not written");
  }
  // Frames are encoded straight into the write buffer, as many as fit
  // before it is written out.
  for (std::size_t i = 0; i < count;) {
    const std::size_t fit = std::min(count - i, (kSpoolBufferBytes - buffer_.size()) / 4);
    const std::size_t at = buffer_.size();
    buffer_.resize(at + fit * 4);
    std::uint8_t* out = buffer_.data() + at;
    for (std::size_t end = i + fit; i < end; ++i, out += 4) {
      put_u16(out, static_cast<std::uint16_t>(to_pcm16(i < left.size() ? left[i] : 0.0f)));
      put_u16(out + 2, static_cast<std::uint16_t>(to_pcm16(i < right.size() ? right[i] : 0.0f)));
    }
    // Counted before the write-out, so after a failed flush it can exceed what is on disk; abandon
    // allows for that.
    data_size_ += static_cast<std::uint32_t>(fit * 4);
    // Written out as soon as another frame would not fit, so the next round's fit is at least 1
    // and the loop moves on.
    if (buffer_.size() + 4 > kSpoolBufferBytes) {
      QOVA_TRY(flush());
    }
  }
  frames_ += count;
  return {};
}

qova::base::Result<std::pair<float, float>> SpoolMixer::tick(audio::CaptureBuffer* mic, audio::CaptureBuffer* system) {
  auto [a, b] = take_aligned(mic, system);
  QOVA_TRY(write_mixed(a, b));
  std::vector<float> om, os;
  if (mic && system) {
    om = drain_over_cap(*mic);
    os = drain_over_cap(*system);
    // Excess of one source goes out beside silence in the other channel, after the pairs, which
    // are older.
    QOVA_TRY(write_mixed(om, {}));
    QOVA_TRY(write_mixed({}, os));
  }
  if (++ticks_ >= kTicksPerRefresh) {
    ticks_ = 0;
    // Flush first, so the header does not declare audio that is still in memory. A file cut off
    // later stays readable up to this refresh.
    QOVA_TRY(flush());
    QOVA_TRY(write_sizes(data_size_));
  }
  float mic_sum = 0.0f, system_sum = 0.0f;
  add_squares(a, mic_sum);
  add_squares(om, mic_sum);
  add_squares(b, system_sum);
  add_squares(os, system_sum);
  return std::pair{rms(mic_sum, a.size() + om.size()), rms(system_sum, b.size() + os.size())};
}

qova::base::Result<std::uint64_t> SpoolMixer::finish(audio::CaptureBuffer* mic, audio::CaptureBuffer* system) {
  auto [a, b] = take_aligned(mic, system);
  QOVA_TRY(write_mixed(a, b));
  // Whatever one side has beyond the other is written too, padded with silence. In contrast to
  // tick, both rests start at the same frame.
  std::vector<float> rest_mic = mic ? take_front(*mic, SIZE_MAX) : std::vector<float>{};
  std::vector<float> rest_system = system ? take_front(*system, SIZE_MAX) : std::vector<float>{};
  QOVA_TRY(write_mixed(rest_mic, rest_system));
  auto finished = flush();
  if (finished) finished = write_sizes(data_size_);
  if (!finished) {
    // Both flush and write_sizes start their message with kWriteFailed, which is cut off here. An
    // error with another prefix would be garbled, and substr throws on a shorter one.
    std::string why = finished.error().message.substr(kWriteFailed.size());
    return std::unexpected(qova::base::Error(std::string(kEncodeFailed) + why));
  }
  close_file();
  return frames_;
}

void SpoolMixer::abandon() {
  if (fd_ < 0) return;
  (void)flush();
  // Only what reached the disk is declared.
  struct stat st {};
  // A failed write can end inside a frame, so the size is rounded down to whole frames: with 8000
  // bytes encoded and 4098 on disk, 4096 are declared. Below 44 bytes there is no complete header
  // to correct.
  if (::fstat(fd_, &st) == 0 && st.st_size >= 44) {
    auto on_disk = static_cast<std::uint64_t>(st.st_size) - 44;
    (void)write_sizes(static_cast<std::uint32_t>(std::min<std::uint64_t>(data_size_, on_disk) & ~std::uint64_t{3}));
  }
  close_file();
}

// The louder source counts: 0.2 and 0.1 give 0.6, while 0.5 would give 1.5 and is capped at 1.
// fmax ignores a NaN on one side.
float meter_level(float mic, float system) { return std::fmin(3.0f * std::fmax(mic, system), 1.0f); }

qova::base::Result<void> run_mixing_loop(SpoolMixer& mixer, audio::CaptureBuffer* mic, audio::CaptureBuffer* system,
                                         const qova::rt::CancelToken& stop,
                                         const std::function<void(float)>& emit_level,
                                         const std::function<void()>& pull) {
  for (;;) {
    (void)stop.sleep_for(kTickPeriod);
    // Runs before the tick so that the tick finds the audio just taken in.
    if (pull) pull();
    auto levels = QOVA_TRY(mixer.tick(mic, system));
    if (emit_level) emit_level(meter_level(levels.first, levels.second));
    // Tested after the tick, not right after the wait, so a stop still gets one last pull and
    // tick; finish then has little left to drain.
    if (stop.cancelled()) return {};
  }
}

}  // namespace qova_desktop_app_lib::meeting_capture
