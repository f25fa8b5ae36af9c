// The spool mixer and the spool file on samples made here: pairing and
// overflow of the two sources, the stored values, the header over the
// file's life, levels, the size limit and write failures.
#include "src/meetings/meeting_capture/spool.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app/meetings/meeting_capture/support.h"
#include "support/read_file.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

namespace fs = std::filesystem;
using Frame = std::pair<std::int16_t, std::int16_t>;

using qova_test::TempDir;

using qova::testing::read_file;
// Reads a little-endian 32-bit value. The top byte is widened to unsigned before the shift, since
// as a plain int a byte of 0x80 or more would land in the sign bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Frame i follows the 44-byte header at 4 bytes a frame, left sample first. Frame 2, for example,
// has its left sample at byte 52 and its right at byte 54.
Frame frame_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  auto s = [&](std::size_t at) { return static_cast<std::int16_t>(b[at] | b[at + 1] << 8); };
  return {s(44 + 4 * i), s(46 + 4 * i)};
}

// Appends rather than replaces, so samples an earlier tick left waiting stay in front of the new
// ones. Several tests rely on that order.
void fill(audio::CaptureBuffer& b, const std::vector<float>& xs) {
  auto g = b.samples.lock();
  (*g)->insert((*g)->end(), xs.begin(), xs.end());
}
std::size_t size_of(audio::CaptureBuffer& b) { return (*b.samples.lock())->size(); }

// The scale is 32767 with the fraction cut towards zero: -0.5 gives -16383.5 and is stored as
// -16383, and 0.99999 gives about 32766.7 and is stored as 32766. Values beyond full scale,
// infinity included, are clamped to plus or minus 32767, and NaN becomes silence.
TEST(SpoolSamples, StoredValues) {
  EXPECT_EQ(to_pcm16(1.0f), 32767);
  EXPECT_EQ(to_pcm16(-1.0f), -32767);
  EXPECT_EQ(to_pcm16(1.5f), 32767);
  EXPECT_EQ(to_pcm16(-0.5f), -16383);
  EXPECT_EQ(to_pcm16(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(to_pcm16(-std::numeric_limits<float>::infinity()), -32767);
  EXPECT_EQ(to_pcm16(0.99999f), 32766);
}

TEST(SpoolFile, CanonicalHeaderAndFramesAfterFinish) {
  TempDir dir;
  auto path = dir.path() / "spool.wav";
  auto mixer = SpoolMixer::create(path);
  ASSERT_TRUE(mixer) << mixer.error().message;
  {
    // On the disk from the start, declaring nothing yet.
    auto fresh = read_file<std::vector<std::uint8_t>>(path);
    ASSERT_EQ(fresh.size(), 44u);
    EXPECT_EQ(std::string(fresh.begin(), fresh.begin() + 16), std::string("RIFF\0\0\0\0WAVEfmt ", 16));
    EXPECT_EQ(u32_at(fresh, 40), 0u);
  }
  audio::CaptureBuffer mic, sys;
  fill(mic, {1.0f, -1.0f, 0.5f});
  fill(sys, {-0.5f, 0.25f, 1.5f});
  auto levels = mixer->tick(&mic, &sys);
  ASSERT_TRUE(levels);
  // Each level is the root mean square of that side's samples as they came, before clamping. The
  // 1.5 in the system source therefore adds 2.25 to the sum below, although it is stored as 32767.
  EXPECT_FLOAT_EQ(levels->first, std::sqrt((1.0f + 1.0f + 0.25f) / 3.0f));
  EXPECT_FLOAT_EQ(levels->second, std::sqrt((0.25f + 0.0625f + 2.25f) / 3.0f));
  // The tick has already taken all three pairs, so finish adds no frames here. It returns the
  // total for the whole file.
  auto frames = mixer->finish(&mic, &sys);
  ASSERT_TRUE(frames) << frames.error().message;
  EXPECT_EQ(*frames, 3u);

  auto b = read_file<std::vector<std::uint8_t>>(path);
  ASSERT_EQ(b.size(), 44u + 12u);
  // Three frames of 4 bytes make 12 bytes of data, declared at offset 40. The size at offset 4 is
  // 36 more than that, hence 48.
  const std::uint8_t header[44] = {'R', 'I', 'F', 'F', 48, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                   ' ', 16,  0,   0,   0,  1, 0,   2,   0,   0x80, 0x3e, 0,   0,   0x00, 0xfa,
                                   0,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a',  12,   0,   0,   0};
  EXPECT_EQ(std::memcmp(b.data(), header, 44), 0);
  EXPECT_EQ(frame_at(b, 0), Frame(32767, -16383));
  EXPECT_EQ(frame_at(b, 1), Frame(-32767, 8191));
  EXPECT_EQ(frame_at(b, 2), Frame(16383, 32767));
}

TEST(SpoolMixing, OneSourceFillsItsSideAndSilencesTheOther) {
  for (bool mic_only : {true, false}) {
    TempDir dir;
    auto mixer = SpoolMixer::create(dir.path() / "s.wav");
    ASSERT_TRUE(mixer);
    audio::CaptureBuffer only;
    fill(only, {0.5f, 0.5f, 0.5f, 0.5f});
    // A null pointer means there is no such source, which differs from an empty buffer: the
    // samples are written at once, with silence opposite, instead of waiting for a partner.
    auto levels = mic_only ? mixer->tick(&only, nullptr) : mixer->tick(nullptr, &only);
    ASSERT_TRUE(levels);
    EXPECT_FLOAT_EQ(mic_only ? levels->first : levels->second, 0.5f);
    EXPECT_EQ(mic_only ? levels->second : levels->first, 0.0f);
    EXPECT_EQ(size_of(only), 0u);
    ASSERT_TRUE(mixer->finish(mic_only ? &only : nullptr, mic_only ? nullptr : &only));
    auto b = read_file<std::vector<std::uint8_t>>(dir.path() / "s.wav");
    ASSERT_EQ(b.size(), 44u + 16u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(frame_at(b, i), mic_only ? Frame(16383, 0) : Frame(0, 16383));
  }
}

TEST(SpoolMixing, UnevenSourcesPairAndTheRestWaits) {
  TempDir dir;
  auto mixer = SpoolMixer::create(dir.path() / "s.wav");
  ASSERT_TRUE(mixer);
  audio::CaptureBuffer mic, sys;
  fill(mic, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
  fill(sys, {0.6f, 0.7f});
  // Five microphone samples against two system samples make two pairs, the shorter side setting
  // the number.
  ASSERT_TRUE(mixer->tick(&mic, &sys));
  EXPECT_EQ(mixer->frames(), 2u);
  EXPECT_EQ(size_of(mic), 3u) << "unpaired microphone samples wait for the next tick";
  // The system buffer is now empty, so nothing pairs and no frame is written. The levels must then
  // be a plain zero, not the result of dividing by zero samples.
  auto empty = mixer->tick(&mic, &sys);
  ASSERT_TRUE(empty);
  EXPECT_EQ(mixer->frames(), 2u);
  EXPECT_EQ(empty->first, 0.0f);
  EXPECT_EQ(empty->second, 0.0f);
  // finish writes the leftovers side by side, padded with silence.
  fill(sys, {0.8f});
  auto frames = mixer->finish(&mic, &sys);
  ASSERT_TRUE(frames);
  // Two frames were paired by the first tick, and the leftovers of three and one add as many as
  // the longer side holds: 2 + 3 = 5.
  EXPECT_EQ(*frames, 5u);
  auto b = read_file<std::vector<std::uint8_t>>(dir.path() / "s.wav");
  EXPECT_EQ(frame_at(b, 2), Frame(to_pcm16(0.3f), to_pcm16(0.8f)));
  EXPECT_EQ(frame_at(b, 4), Frame(to_pcm16(0.5f), 0));
}

TEST(SpoolMixing, ASilentSystemSourceLetsTheMicrophoneTrailByTheCap) {
  TempDir dir;
  auto path = dir.path() / "s.wav";
  auto mixer = SpoolMixer::create(path);
  ASSERT_TRUE(mixer);
  audio::CaptureBuffer mic, sys;
  fill(mic, std::vector<float>(kOverflowCap, 0.25f));
  ASSERT_TRUE(mixer->tick(&mic, &sys));
  EXPECT_EQ(mixer->frames(), 0u) << "at the cap nothing is written yet";
  // The buffer now holds 300 samples more than the cap, so exactly 300 are written and the cap's
  // worth stays behind for a late system source to pair with.
  fill(mic, std::vector<float>(300, 0.5f));
  auto levels = mixer->tick(&mic, &sys);
  ASSERT_TRUE(levels);
  EXPECT_EQ(mixer->frames(), 300u) << "the oldest excess, with silence on the right";
  // The level covers only the frames written by this tick. Those are the oldest samples, all 0.25,
  // while the 0.5 samples just added are still waiting.
  EXPECT_FLOAT_EQ(levels->first, 0.25f);
  EXPECT_EQ(levels->second, 0.0f);
  EXPECT_EQ(size_of(mic), kOverflowCap);
  auto frames = mixer->finish(&mic, &sys);
  ASSERT_TRUE(frames);
  // The cap holds samples back only while ticking; finish writes everything still waiting.
  EXPECT_EQ(*frames, 300u + kOverflowCap);
  auto b = read_file<std::vector<std::uint8_t>>(path);
  EXPECT_EQ(frame_at(b, 0), Frame(to_pcm16(0.25f), 0));
  EXPECT_EQ(frame_at(b, 300 + kOverflowCap - 1), Frame(to_pcm16(0.5f), 0));
}

TEST(SpoolMixing, APoisonedBufferCountsAsEmpty) {
  TempDir dir;
  auto mixer = SpoolMixer::create(dir.path() / "s.wav");
  ASSERT_TRUE(mixer);
  audio::CaptureBuffer mic, sys;
  fill(sys, std::vector<float>(kOverflowCap + 3, 0.5f));
  // A poisoned microphone buffer counts as empty: nothing pairs, and only
  // the system overflow is written.
  {
    auto g = mic.samples.lock();
    g->poison();
  }
  ASSERT_TRUE(mixer->tick(&mic, &sys));
  EXPECT_EQ(mixer->frames(), 3u);
  mic.samples.clear_poison();
  fill(mic, std::vector<float>(kOverflowCap + 10, 0.25f));
  // The first tick left exactly the cap in the system buffer, so these make cap + 5 against the
  // microphone's cap + 10.
  fill(sys, std::vector<float>(5, 0.5f));
  // Pairs cap + 5; finish writes the microphone's last 5 over silence.
  ASSERT_TRUE(mixer->tick(&mic, &sys));
  ASSERT_TRUE(mixer->finish(&mic, &sys));
  auto b = read_file<std::vector<std::uint8_t>>(dir.path() / "s.wav");
  std::size_t n = (b.size() - 44) / 4;
  // Three frames of system overflow, then cap + 5 pairs, then the microphone's last 5. The checks
  // below look at the first frame of the overflow, the first pair and the last leftover.
  ASSERT_EQ(n, 3u + kOverflowCap + 5 + 5);
  EXPECT_EQ(frame_at(b, 0), Frame(0, to_pcm16(0.5f)));
  EXPECT_EQ(frame_at(b, 3), Frame(to_pcm16(0.25f), to_pcm16(0.5f)));
  EXPECT_EQ(frame_at(b, n - 1), Frame(to_pcm16(0.25f), 0));
}

TEST(SpoolFile, TheHeaderGrowsEveryTenthTick) {
  TempDir dir;
  auto path = dir.path() / "s.wav";
  auto mixer = SpoolMixer::create(path);
  ASSERT_TRUE(mixer);
  audio::CaptureBuffer mic;
  // 2037 frames fill the first 8192-byte buffer exactly.
  fill(mic, std::vector<float>(2037, 0.1f));
  ASSERT_TRUE(mixer->tick(&mic, nullptr));
  auto b = read_file<std::vector<std::uint8_t>>(path);
  // 44 + 2037 * 4 = 8192: the full buffer has gone to the disk, yet both size fields still read
  // zero because the header is refreshed separately.
  ASSERT_EQ(b.size(), 8192u);
  EXPECT_EQ(u32_at(b, 4), 0u);
  EXPECT_EQ(u32_at(b, 40), 0u);
  for (int t = 2; t <= 9; ++t) {
    fill(mic, std::vector<float>(100, 0.1f));
    ASSERT_TRUE(mixer->tick(&mic, nullptr));
  }
  EXPECT_EQ(u32_at(read_file<std::vector<std::uint8_t>>(path), 40), 0u) << "nine ticks: not refreshed yet";
  fill(mic, std::vector<float>(100, 0.1f));
  ASSERT_TRUE(mixer->tick(&mic, nullptr));
  b = read_file<std::vector<std::uint8_t>>(path);
  // Ticks 2 to 10 brought 100 frames each, hence the 900. The file's size matches this exactly, so
  // the refresh must also push out the frames still buffered.
  std::uint32_t declared = (2037 + 900) * 4;
  EXPECT_EQ(b.size(), 44u + declared);
  EXPECT_EQ(u32_at(b, 40), declared);
  EXPECT_EQ(u32_at(b, 4), 36 + declared);
  fill(mic, std::vector<float>(7, 0.1f));
  ASSERT_TRUE(mixer->tick(&mic, nullptr));
  EXPECT_EQ(u32_at(read_file<std::vector<std::uint8_t>>(path), 40), declared)
      << "between refreshes the file may hold more than declared";
  ASSERT_TRUE(mixer->finish(&mic, nullptr));
  // The 7 frames of the eleventh tick are 28 bytes. finish brings the header up to date without
  // waiting for the next tenth tick.
  EXPECT_EQ(u32_at(read_file<std::vector<std::uint8_t>>(path), 40), declared + 28);
}

TEST(SpoolFile, StopsWritingAtTheFrameLimitAndKeepsTicking) {
  TempDir dir;
  auto path = dir.path() / "s.wav";
  auto mixer = SpoolMixer::create(path, 100);
  ASSERT_TRUE(mixer);
  audio::CaptureBuffer mic;
  fill(mic, std::vector<float>(150, 0.5f));
  testing::internal::CaptureStderr();
  // Of these 150 samples 100 are written and 50 are dropped. Passing the limit is not an error:
  // this tick and the next both succeed.
  auto levels = mixer->tick(&mic, nullptr);
  fill(mic, std::vector<float>(50, 0.5f));
  auto again = mixer->tick(&mic, nullptr);
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(levels);
  ASSERT_TRUE(again);
  EXPECT_EQ(size_of(mic), 0u) << "the sources are still drained";
  // One line of output over both ticks: the limit is reported when it is reached and not again on
  // later ticks.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("[meeting_capture] ", 0), 0u);
  auto frames = mixer->finish(&mic, nullptr);
  ASSERT_TRUE(frames);
  EXPECT_EQ(*frames, 100u);
  auto b = read_file<std::vector<std::uint8_t>>(path);
  EXPECT_EQ(b.size(), 444u);
  EXPECT_EQ(u32_at(b, 40), 400u);
  EXPECT_EQ(u32_at(b, 4), 436u);
  // The real limit keeps both size fields within 32 bits.
  EXPECT_EQ(kMaxSpoolFrames * 4 + 36, 4294967292u);
  // The limit is 1073741814 frames. One more would bring the size at offset 4 from 4294967292 to
  // 4294967296, which wraps to zero in 32 bits. The file itself, header included, may be slightly
  // longer than 32 bits can count.
  EXPECT_LE(kMaxSpoolFrames * 4 + 44, 4294967300u);
}

// Runs `body` in a child process whose files cannot grow past `limit`
// bytes (a write beyond it fails with EFBIG; SIGXFSZ is ignored there);
// what it reported, a line each.
std::string with_file_size_limit(rlim_t limit, const std::function<void(const qova_test::Report&)>& body) {
  // The limit applies to a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so it is set in a child and the other tests keep theirs.
  return qova_test::reported_by_child([&](const qova_test::Report& report) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    // The body runs even if this fails, but the extra line then makes the caller's comparison of
    // the whole report fail.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) report("setrlimit failed");
    body(report);
  });
}

TEST(SpoolFile, FailuresGiveTheirSentences) {
  auto missing = SpoolMixer::create("/nonexistent/qova/spool.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Couldn't create the recording file: No such file or directory");

  // /dev/full accepts the open and refuses every write: there is no room
  // for the header, so there is no recording.
  auto full = SpoolMixer::create("/dev/full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Couldn't write the recording to disk: No space left on device");

  // Room for the header and 100 frames.
  TempDir dir;
  auto out = with_file_size_limit(444, [&](const auto& report) {
    auto mixer = SpoolMixer::create(dir.path() / "tick.wav");
    if (!mixer) return report(mixer.error().message);
    report(std::to_string(fs::file_size(dir.path() / "tick.wav")) + " bytes after create");
    audio::CaptureBuffer mic;
    // 3000 frames are 12000 bytes, more than the 8192-byte buffer holds, so the write that hits
    // the limit happens inside the tick.
    fill(mic, std::vector<float>(3000, 0.5f));
    auto tick = mixer->tick(&mic, nullptr);
    report(tick ? "ticked" : tick.error().message);
    mixer->abandon();

    auto small = SpoolMixer::create(dir.path() / "finish.wav");
    if (!small) return report(small.error().message);
    fill(mic, std::vector<float>(200, 0.5f));
    // No tick comes first, so the limit is met while finishing, and the failure carries the
    // finishing sentence instead of the one for writing.
    auto finished = small->finish(&mic, nullptr);
    report(finished ? "finished" : finished.error().message);
  });
  EXPECT_EQ(out,
            "44 bytes after create\n"
            "Couldn't write the recording to disk: File too large\n"
            "Couldn't finish encoding the recording: File too large\n");
}

TEST(SpoolLevels, MeterLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FLOAT_EQ(meter_level(0.1f, 0.2f), 0.6f);
  EXPECT_EQ(meter_level(0.5f, 0.0f), 1.0f);
  EXPECT_EQ(meter_level(0.0f, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(meter_level(nan, 0.1f), 0.3f);
  EXPECT_EQ(meter_level(nan, nan), 1.0f);
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_capture
