// The microphone's sample conversion, mono mix and resampler on made-up
// input, the system tap's byte reading, and the microphone against a
// private PulseAudio daemon (a pipe source for exact samples, a 24-bit
// source that is refused).
#include "src/meetings/meeting_capture/mic_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/pulse_daemon.h"
#include "platform/base/log.h"
#include "src/meetings/meeting_capture/system_tap.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

// Pushes the input as one block and copies the result into a vector that can be indexed and
// compared. The resampler is taken by reference and keeps its state afterwards.
std::vector<float> run(MonoResampler& r, const std::vector<float>& mono) {
  std::deque<float> out;
  r.push(std::span<const float>(mono), out);
  return {out.begin(), out.end()};
}

// Signed values are divided by half their range, so 64 becomes 64 / 128 = 0.5. Unsigned values
// first have their midpoint taken away, so 0 becomes (0 - 32768) / 32768 = -1. The results are
// exact in a float, which allows comparing with ==. A float passes unchanged, even outside -1 to
// 1.
TEST(SampleConversion, EachTypeAsTheTableSays) {
  EXPECT_EQ(to_f32(std::int8_t{-128}), -1.0f);
  EXPECT_EQ(to_f32(std::int8_t{64}), 0.5f);
  EXPECT_EQ(to_f32(std::uint8_t{128}), 0.0f);
  EXPECT_EQ(to_f32(std::uint8_t{0}), -1.0f);
  EXPECT_EQ(to_f32(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_f32(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(to_f32(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(to_f32(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(to_f32(std::int32_t{1 << 30}), 0.5f);
  EXPECT_EQ(to_f32(std::int32_t{INT32_MIN}), -1.0f);
  EXPECT_EQ(to_f32(0.25), 0.25f);
  EXPECT_EQ(to_f32(1.5f), 1.5f);
}

// At 16000 Hz input and output rates are equal, so each frame gives one output and just the mixing
// shows. The first frame is (0.5 - 0.5) / 2 = 0; the second has the same value in both channels
// and keeps it.
TEST(MonoResampler, StereoFramesAreAveraged) {
  MonoResampler r(2, 16000);
  std::deque<float> out;
  std::vector<std::int16_t> frames = {16384, -16384, 32767, 32767};
  r.push(std::span<const std::int16_t>(frames), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768.0f);
}

TEST(MonoResampler, ATrailingShortFrameIsDividedByTheFullChannelCount) {
  MonoResampler r(2, 16000);
  std::deque<float> out;
  std::vector<float> samples = {0.5f, 0.5f, 0.8f};
  r.push(std::span<const float>(samples), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[1], 0.4f);
}

// Output k lies at input position k × rate / 16000 and is interpolated linearly between the two
// frames around it. The step is 1 at 16000 Hz, 3 at 48000, 2.75625 at 44100 and 0.5 at 8000.
TEST(MonoResampler, RatesAtAboveAndBelowTheOutputRate) {
  std::vector<float> in;
  for (int i = 0; i < 100; ++i) in.push_back(std::sin(0.37f * static_cast<float>(i)));

  MonoResampler same(1, 16000);
  auto out = run(same, in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(out[i], in[i], 1e-6) << i;

  MonoResampler triple(1, 48000);
  out = run(triple, in);
  ASSERT_EQ(out.size(), 34u);  // frames 0, 3, ..., 99
  for (std::size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], in[3 * k], 1e-6) << k;

  MonoResampler cd(1, 44100);
  out = run(cd, in);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], in[0]);
  // Position 2.75625 lies between frames 2 and 3, at 0.75625 of the way.
  EXPECT_NEAR(out[1], in[2] + 0.75625f * (in[3] - in[2]), 1e-6);
  EXPECT_NEAR(out[2], in[5] + 0.5125f * (in[6] - in[5]), 1e-6);  // position 5.5125

  MonoResampler slow(1, 8000);
  // Position 0.5 is halfway between 1 and 3, so it gives 2. Two frames yield three outputs,
  // because position 1.5 would need a third frame.
  out = run(slow, {1.0f, 3.0f});
  // Outputs at positions 0, 0.5, 1: the value before the first frame is 0.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 3.0f);
}

// The resampler has to carry its position and the last frame from one push to the next. The
// outputs are compared exactly, so even a difference in rounding between the two ways would fail.
TEST(MonoResampler, HowTheInputIsSplitDoesNotChangeTheOutput) {
  std::vector<std::int16_t> in;
  // The remainder runs from 0 to 65535, so the shifted value always fits the 16-bit type and the
  // samples jump about over its range.
  for (int i = 0; i < 3000; ++i) in.push_back(static_cast<std::int16_t>((i * 7919) % 65536 - 32768));
  for (unsigned rate : {8000u, 16000u, 44100u, 48000u}) {
    MonoResampler whole(2, rate);
    std::deque<float> expected;
    whole.push(std::span<const std::int16_t>(in), expected);
    MonoResampler split(2, rate);
    std::deque<float> got;
    std::size_t at = 0;
    for (std::size_t size : {2u, 6u, 100u, 1024u, 2u}) {
      for (; at + size <= in.size(); at += size) split.push(std::span<const std::int16_t>(in).subspan(at, size), got);
    }
    split.push(std::span<const std::int16_t>(in).subspan(at), got);
    EXPECT_EQ(got, expected) << rate;
  }
}

// A buffer whose lock is poisoned can't take samples, so deliver has to find that out before it
// pushes anything through the resampler. Otherwise the next delivery would start from a position
// belonging to audio that was never stored.
TEST(MicDelivery, APoisonedBufferDropsTheSamplesAndKeepsTheState) {
  audio::CaptureBuffer buffer;
  MonoResampler r(1, 16000);
  {
    // The guard lives in its own block because deliver takes the same lock.
    auto g = buffer.samples.lock();
    ASSERT_TRUE(g);
    g->poison();
  }
  std::vector<float> first = {0.5f};
  deliver<float>(std::as_bytes(std::span<const float>(first)), r, buffer);
  buffer.samples.clear_poison();
  std::vector<float> second = {0.25f};
  deliver<float>(std::as_bytes(std::span<const float>(second)), r, buffer);
  auto g = buffer.samples.lock();
  ASSERT_EQ((*g)->size(), 1u) << "the dropped frame did not advance the resampler";
  EXPECT_EQ((*g)->front(), 0.25f);
}

// The 3003 samples are 1001 whole frames of three channels. If deliver divided them in the middle
// of a frame, the averages would differ from those of the single direct push.
TEST(MicDelivery, UnalignedBytesInManyRunsGiveTheSameSamples) {
  std::vector<std::int16_t> frames;
  for (int i = 0; i < 3 * 1001; ++i) frames.push_back(static_cast<std::int16_t>(i * 31 - 40000 % 65536));
  MonoResampler direct(3, 44100);
  std::deque<float> expected;
  direct.push(std::span<const std::int16_t>(frames), expected);

  std::vector<std::byte> bytes(frames.size() * 2 + 1);
  // Copied to offset 1, so the 16-bit samples don't start at an address aligned for their type.
  // They have to be read bytewise and not through a cast pointer.
  std::memcpy(bytes.data() + 1, frames.data(), frames.size() * 2);
  audio::CaptureBuffer buffer;
  MonoResampler r(3, 44100);
  deliver<std::int16_t>(std::span<const std::byte>(bytes).subspan(1), r, buffer);
  auto g = buffer.samples.lock();
  EXPECT_EQ(**g, expected);
}

TEST(SystemTapBytes, GroupsOfFourLittleEndianBytes) {
  audio::CaptureBuffer buffer;
  // Each group has its lowest byte first: 00 00 80 3f is 0x3f800000, the float 1.0, and 00 00 00
  // bf is 0xbf000000, or -0.5. Two bytes are left over.
  std::vector<std::byte> ten = {std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3f},  // 1.0
                                std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0xbf},  // -0.5
                                std::byte{0x12}, std::byte{0x34}};
  append_f32_le(ten, buffer);
  // The leftover bytes of a call are dropped, not kept for the next. Had the earlier two been
  // kept, these three would complete a group and the buffer would hold a third sample.
  std::vector<std::byte> three(3, std::byte{0x40});
  append_f32_le(three, buffer);
  auto g = buffer.samples.lock();
  ASSERT_EQ((*g)->size(), 2u);
  EXPECT_EQ((**g)[0], 1.0f);
  EXPECT_EQ((**g)[1], -0.5f);
}

// A host that hands out a configuration and fails the build if reached.
class RefusingHost final : public audio::AudioHost {
 public:
  std::optional<audio::InputDevice> default_input_device() override { return audio::InputDevice{"x"}; }
  qova::base::Result<audio::StreamConfig> default_input_config(const audio::InputDevice&) override { return config; }
  qova::base::Result<std::unique_ptr<audio::InputStream>> build_input_stream(const audio::InputDevice&,
                                                                             const audio::StreamConfig&,
                                                                             audio::InputDataFn,
                                                                             audio::ErrorFn) override {
    // The count shows whether open_source got as far as asking for a stream or gave up earlier.
    ++builds;
    return qova::base::fail("device busy");
  }
  qova::base::Result<std::optional<std::unique_ptr<audio::SystemAudioStream>>> open_system_audio(
      audio::SystemDataFn) override {
    return qova::base::fail("none");
  }
  audio::StreamConfig config;
  int builds = 0;
};

TEST(MicSource, RefusedFormatsAndBuildFailuresMeanNoMicrophone) {
  using F = audio::SampleFormat;
  for (auto [format, name] : std::vector<std::pair<F, std::string>>{
           {F::I24, "i24"}, {F::I64, "i64"}, {F::U24, "u24"}, {F::U32, "u32"}, {F::U64, "u64"}}) {
    // A new host for each format, so the count of builds starts at 0. The format has to be refused
    // before the host is asked for a stream.
    RefusingHost host;
    host.config = {format, 1, 48000};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_source(host, host.default_input_device(), "mic"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[meeting_capture] mic: build failed: unsupported sample format: " + name + "\n");
    EXPECT_EQ(host.builds, 0);
  }
  RefusingHost host;
  // I16 is a supported format, so this time the build is reached and the host's own error text
  // ends up in the message.
  host.config = {F::I16, 2, 48000};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_source(host, host.default_input_device(), "mic"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[meeting_capture] mic: build failed: device busy\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_source(host, std::nullopt, "mic"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no device: no message";
}

// A lock that can't be had counts as an empty buffer. The guard is held just for the count, so a
// caller that polls doesn't keep the stream from delivering.
std::size_t buffered(audio::CaptureBuffer& b) {
  auto g = b.samples.lock();
  return g ? (*g)->size() : 0;
}

// The pipe source already runs at the output rate of 16000 Hz, so the resampler passes each frame
// through and the samples can be compared exactly.
TEST(MicSourcePulse, APipeSourceGivesExactlyTheExpectedSamples) {
  auto d = qova_test::PulseDaemon::start({"module-null-sink sink_name=spk"});
  ASSERT_TRUE(d);
  auto fifo = d->dir() / "fifo";
  ASSERT_TRUE(d->pactl({"load-module", "module-pipe-source", "source_name=pipe", "file=" + fifo.string(),
                        "format=s16le", "rate=16000", "channels=2"}));
  ASSERT_TRUE(d->pactl({"set-default-source", "pipe"}));
  auto host = audio::connect_pulse({d->server()});
  ASSERT_TRUE(host) << host.error().message;
  // The microphone is opened before anything is written to the pipe, so the first known frame
  // can't go by unheard.
  auto mic = open_source(**host, (*host)->default_input_device(), "mic");
  ASSERT_TRUE(mic);

  // Known stereo frames, never silent, then a tail that pushes them out.
  constexpr int kFrames = 4000;
  std::vector<std::int16_t> pcm;
  std::vector<float> expected;
  for (int i = 0; i < kFrames; ++i) {
    // The left channel lies between 1000 and 20999, the right between -15000 and -1. The first
    // frame averages (1000 - 1) / 32768 / 2, which isn't zero, so the search for the first
    // non-zero sample finds it.
    auto l = static_cast<std::int16_t>(1000 + (i * 37) % 20000);
    auto r = static_cast<std::int16_t>(-((i * 101) % 15000) - 1);
    pcm.push_back(l);
    pcm.push_back(r);
    // Dividing by 32768 and halving lose nothing in a float for 16-bit values, so the comparison
    // at the end needs no tolerance.
    expected.push_back((static_cast<float>(l) / 32768.0f + static_cast<float>(r) / 32768.0f) / 2.0f);
  }
  // One second of stereo silence: 16000 frames of two samples.
  pcm.resize(pcm.size() + 16000 * 2, 0);
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* bytes = reinterpret_cast<const char*>(pcm.data());
  std::size_t left = pcm.size() * 2;
  // A pipe may take fewer bytes than offered, so the rest is written in further rounds.
  while (left > 0) {
    ssize_t w = ::write(fd, bytes, left);
    ASSERT_GT(w, 0);
    bytes += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);

  // The host's events are handled inside the condition, by calling dispatch in each round; a plain
  // wait would leave them unhandled.
  qova::testing::wait_until(
      [&] {
        (*host)->dispatch();
        return buffered(*mic->buffer) >= kFrames + 100;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  // Ends the delivery before the samples are read. The buffer is held separately from the stream
  // and stays valid.
  mic->stream.reset();
  auto g = mic->buffer->samples.lock();
  ASSERT_TRUE(g);
  std::vector<float> got((*g)->begin(), (*g)->end());
  // The source may have produced silence before the first frame arrived.
  auto first = std::find_if(got.begin(), got.end(), [](float x) { return x != 0.0f; });
  // Must hold before the copy below, which would otherwise read past the end.
  ASSERT_GE(got.end() - first, kFrames);
  std::vector<float> data(first, first + kFrames);
  EXPECT_EQ(data, expected);
}

// The same refusal as with the made-up host, but with the format coming from a real daemon. The
// remapped source takes its sound from the null sink's monitor, so the sink has to be loaded
// first.
TEST(MicSourcePulse, ASignedTwentyFourBitMicrophoneIsRefused) {
  auto d = qova_test::PulseDaemon::start({"module-null-sink sink_name=s24 format=s24le",
                                          "module-remap-source master=s24.monitor source_name=mic24 format=s24le"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->pactl({"set-default-source", "mic24"}));
  auto host = audio::connect_pulse({d->server()});
  ASSERT_TRUE(host) << host.error().message;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_source(**host, (*host)->default_input_device(), "mic"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[meeting_capture] mic: build failed: unsupported sample format: i24\n");
}

// A microphone that goes away mid-recording: its stream error is printed
// and written to the file log, and the source only stops delivering.
TEST(MicSourcePulse, AMicrophoneThatGoesAwayIsReportedInTheFileLog) {
  auto d = qova_test::PulseDaemon::start(
      {"module-null-sink sink_name=spk", "module-sine-source source_name=sine rate=16000 frequency=440"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->pactl({"set-default-source", "sine"}));
  auto host = audio::connect_pulse({d->server()});
  ASSERT_TRUE(host) << host.error().message;
  // Holds its own copies of the texts, so they can be read after the writer has returned.
  struct Logged {
    qova::log::Level level;
    std::string target, message;
  };
  auto logged = std::make_shared<std::vector<Logged>>();
  // The writer is shared by the whole process. It holds the list through a shared pointer and is
  // taken out again before the checks.
  qova::log::set_writer([logged](const qova::log::Record& r) {
    logged->push_back({r.level, std::string(r.target), std::string(r.message)});
  });
  auto mic = open_source(**host, (*host)->default_input_device(), "mic");
  ASSERT_TRUE(mic);
  // Starts after the microphone is open, so the captured text covers just the time in which the
  // source goes away.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(d->pactl({"unload-module", "module-sine-source"}));
  qova::testing::wait_until(
      [&] {
        (*host)->dispatch();
        return !logged->empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  auto printed = testing::internal::GetCapturedStderr();
  qova::log::set_writer(nullptr);
  // One loss gives one record, even if several rounds of dispatch were needed to see it.
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0].level, qova::log::Level::Warn);
  EXPECT_EQ((*logged)[0].target, "qova_desktop_app_lib::meeting_capture");
  EXPECT_TRUE((*logged)[0].message.starts_with("mic stream error: ")) << (*logged)[0].message;
  // The line on stderr and the log record carry the same text; the printed one adds the bracketed
  // prefix and a line end.
  EXPECT_EQ(printed, "[meeting_capture] " + (*logged)[0].message + "\n");
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_capture
