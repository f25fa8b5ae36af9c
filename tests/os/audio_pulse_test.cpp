// The PulseAudio audio host against a private daemon per test: which
// source counts as the microphone, the formats it reports and delivers,
// the end of a stream and of its source, and the system audio tap that
// follows other processes' sink inputs but not ours.
#include "platform/os/audio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/pulse_daemon.h"
#include "support/wait_until.h"

namespace qova::os::audio {
namespace {

using qova_test::PulseDaemon;
using qova_test::tone_power;

// How long a test waits for audio to arrive, and how often it looks: a
// sound server under a sanitizer on a busy machine can take seconds.
constexpr auto kWait = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(50);

std::unique_ptr<AudioHost> connect(const PulseDaemon& d) {
  auto host = connect_pulse({d.server()});
  EXPECT_TRUE(host) << (host ? "" : host.error().message);
  return host ? std::move(*host) : nullptr;
}

TEST(PulseHost, NoServerIsAnErrorNotAWait) {
  auto host = connect_pulse({"unix:/nonexistent/qova-no-pulse"});
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message.rfind("Couldn't connect to the audio server: ", 0), 0u) << host.error().message;
}

TEST(PulseHost, ASinkMonitorIsNoMicrophoneARealSourceIsWithItsOwnFormat) {
  auto d = PulseDaemon::start({"module-null-sink sink_name=spk"});
  ASSERT_TRUE(d);
  auto host = connect(*d);
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->default_input_device()) << "the default source is spk.monitor";

  ASSERT_TRUE(d->pactl({"load-module", "module-pipe-source", "source_name=pipe", "file=" + (d->dir() / "fifo").string(),
                        "format=s16le", "rate=44100", "channels=2"}));
  ASSERT_TRUE(d->pactl({"set-default-source", "pipe"}));
  auto device = host->default_input_device();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "pipe");
  auto config = host->default_input_config(*device);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->format, SampleFormat::I16);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(config->sample_rate, 44100u);

  ASSERT_TRUE(d->pactl({"load-module", "module-null-sink", "sink_name=s24", "format=s24le"}));
  ASSERT_TRUE(
      d->pactl({"load-module", "module-remap-source", "master=s24.monitor", "source_name=mic24", "format=s24le"}));
  ASSERT_TRUE(d->pactl({"set-default-source", "mic24"}));
  device = host->default_input_device();
  ASSERT_TRUE(device);
  config = host->default_input_config(*device);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->format, SampleFormat::I24);
}

TEST(PulseHost, ProcessAncestry) {
  long self = ::getpid();
  EXPECT_TRUE(is_self_or_descendant(self, self));
  EXPECT_FALSE(is_self_or_descendant(::getppid(), self));
  EXPECT_FALSE(is_self_or_descendant(1, self));
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(is_self_or_descendant(child, self));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A pipe source "pipe" (s16le, stereo, 44100 Hz) fed with one frame over
// and over (left 16384, right -8192) while the test runs.
class PipeSource : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = PulseDaemon::start({"module-null-sink sink_name=spk"});
    ASSERT_TRUE(daemon);
    fifo = daemon->dir() / "fifo";
    ASSERT_TRUE(daemon->pactl({"load-module", "module-pipe-source", "source_name=pipe", "file=" + fifo.string(),
                               "format=s16le", "rate=44100", "channels=2"}));
    ASSERT_TRUE(daemon->pactl({"set-default-source", "pipe"}));
    host = connect(*daemon);
    ASSERT_TRUE(host);
    auto found = host->default_input_device();
    ASSERT_TRUE(found);
    device = *found;
    writer = std::thread([this] { feed(); });
  }
  void TearDown() override {
    stop_writer = true;
    if (writer.joinable()) writer.join();
  }

  void feed() {
    // The source holds the fifo open for reading, so this open does not
    // wait. The writes go at the pace the source reads, which stops once no
    // stream records from it; each write is less than PIPE_BUF, so it goes
    // in whole or not at all and the frames stay aligned.
    // A source that goes away closes the reading end: the write then fails
    // with EPIPE rather than signalling the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::int16_t> frames;
    for (int i = 0; i < 441; ++i) frames.insert(frames.end(), {16384, -8192});
    static_assert(441 * 4 < PIPE_BUF);
    while (!stop_writer) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::write(fd, frames.data(), frames.size() * sizeof(std::int16_t)) < 0 && errno != EAGAIN) break;
    }
    ::close(fd);
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::filesystem::path fifo;
  std::unique_ptr<AudioHost> host;
  InputDevice device;
  std::atomic<bool> stop_writer{false};
  std::thread writer;
};

// The bytes one stream delivered.
struct Received {
  std::mutex mu;
  std::string bytes;
  std::atomic<std::size_t> calls{0};
  InputDataFn fn() {
    return [this](std::span<const std::byte> b) {
      std::lock_guard g(mu);
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      ++calls;
    };
  }
  std::size_t size() {
    std::lock_guard g(mu);
    return bytes.size();
  }
  std::string all() {
    std::lock_guard g(mu);
    return bytes;
  }
};

template <class T>
std::string frame_bytes(T left, T right) {
  std::string out(2 * sizeof(T), '\0');
  std::memcpy(out.data(), &left, sizeof(T));
  std::memcpy(out.data() + sizeof(T), &right, sizeof(T));
  return out;
}

TEST_F(PipeSource, EachDeliverableFormatGetsTheSourcesSamplesConverted) {
  // Same rate and channels as the source, so the server only converts the
  // sample format, and these values convert exactly.
  struct Case {
    SampleFormat format;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {SampleFormat::I16, frame_bytes<std::int16_t>(16384, -8192)},
      {SampleFormat::I32, frame_bytes<std::int32_t>(16384 << 16, -8192 << 16)},
      {SampleFormat::F32, frame_bytes<float>(0.5f, -0.25f)},
      {SampleFormat::U8, frame_bytes<std::uint8_t>(192, 96)},
  };
  std::vector<std::unique_ptr<Received>> got;
  std::vector<std::unique_ptr<InputStream>> streams;
  for (const auto& c : cases) {
    got.push_back(std::make_unique<Received>());
    auto stream = host->build_input_stream(device, {c.format, 2, 44100}, got.back()->fn(), nullptr);
    ASSERT_TRUE(stream) << short_name(c.format) << ": " << stream.error().message;
    ASSERT_TRUE((*stream)->play());
    streams.push_back(std::move(*stream));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& frame = cases[i].frame;
    ASSERT_TRUE(qova::testing::wait_until(
        [&] {
          host->dispatch();
          return got[i]->size() >= 4410 * frame.size();
        },
        kWait, kPoll))
        << short_name(cases[i].format);
    // Whole frames of the pattern, or of silence while the writer was not
    // yet there; never a sample out of place.
    const std::string bytes = got[i]->all();
    const std::string silence =
        cases[i].format == SampleFormat::U8 ? std::string(frame.size(), '\x80') : std::string(frame.size(), '\0');
    std::size_t pattern = 0;
    for (std::size_t at = 0; at + frame.size() <= bytes.size(); at += frame.size()) {
      const std::string one = bytes.substr(at, frame.size());
      ASSERT_TRUE(one == frame || one == silence) << short_name(cases[i].format) << " frame at byte " << at;
      pattern += one == frame;
    }
    EXPECT_GT(pattern, 0u) << short_name(cases[i].format);
  }
}

TEST_F(PipeSource, FormatsTheServerCannotDeliverAreRefusedWithTheirName) {
  struct Case {
    StreamConfig config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{SampleFormat::I24, 2, 44100}, "The audio server can't deliver i24 samples."},
      {{SampleFormat::I8, 1, 16000}, "The audio server can't deliver i8 samples."},
      {{SampleFormat::U16, 1, 16000}, "The audio server can't deliver u16 samples."},
      {{SampleFormat::F64, 1, 16000}, "The audio server can't deliver f64 samples."},
      {{SampleFormat::I16, 0, 44100}, "Invalid stream configuration."},
      {{SampleFormat::I16, 2, 0}, "Invalid stream configuration."},
  };
  for (const auto& c : cases) {
    auto stream = host->build_input_stream(
        device, c.config, [](std::span<const std::byte>) {}, nullptr);
    ASSERT_FALSE(stream) << c.error;
    EXPECT_EQ(stream.error().message, c.error);
  }
}

TEST_F(PipeSource, ADestroyedStreamDeliversNothingMore) {
  Received kept, ended;
  auto clock = host->build_input_stream(device, {SampleFormat::I16, 2, 44100}, kept.fn(), nullptr);
  auto doomed = host->build_input_stream(device, {SampleFormat::I16, 2, 44100}, ended.fn(), nullptr);
  ASSERT_TRUE(clock && doomed);
  ASSERT_TRUE((*clock)->play());
  ASSERT_TRUE((*doomed)->play());
  ASSERT_TRUE(qova::testing::wait_until(
      [&] {
        host->dispatch();
        return ended.calls > 0;
      },
      kWait, kPoll));
  doomed->reset();
  const std::size_t at_end = ended.calls;
  // Half a second more of the source, counted by the stream that stays.
  const std::size_t mark = kept.size();
  ASSERT_TRUE(qova::testing::wait_until(
      [&] {
        host->dispatch();
        return kept.size() >= mark + 44100 * 2;
      },
      kWait, kPoll));
  EXPECT_EQ(ended.calls, at_end);
}

TEST_F(PipeSource, ASourceThatDisappearsEndsItsStreamWithAnError) {
  Received got;
  std::mutex mu;
  std::vector<std::string> errors;
  auto stream = host->build_input_stream(device, {SampleFormat::I16, 2, 44100}, got.fn(), [&](const std::string& e) {
    std::lock_guard g(mu);
    errors.push_back(e);
  });
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  ASSERT_TRUE(qova::testing::wait_until(
      [&] {
        host->dispatch();
        return got.calls > 0;
      },
      kWait, kPoll));
  ASSERT_TRUE(daemon->pactl({"unload-module", "module-pipe-source"}));
  ASSERT_TRUE(qova::testing::wait_until(
      [&] {
        host->dispatch();
        std::lock_guard g(mu);
        return !errors.empty();
      },
      kWait, kPoll))
      << "the stream's end was not reported";
  {
    std::lock_guard g(mu);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors.front().empty());
  }
  EXPECT_FALSE(host->default_input_device()) << "only the sink's monitor is left";
  stream->reset();  // releasing a failed stream is safe
}

class Collected {
 public:
  SystemDataFn fn() {
    return [this](std::span<const std::byte> bytes) {
      std::lock_guard g(mu_);
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        float x;
        std::memcpy(&x, bytes.data() + i, 4);
        samples_.push_back(x);
      }
    };
  }
  std::vector<float> last(std::size_t n) {
    std::lock_guard g(mu_);
    if (samples_.size() < n) return {};
    return std::vector<float>(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
  }
  std::size_t size() {
    std::lock_guard g(mu_);
    return samples_.size();
  }

 private:
  std::mutex mu_;
  std::vector<float> samples_;
};

// A private daemon with one null sink, and a started tap on it.
class PulseTap : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = PulseDaemon::start({"module-null-sink sink_name=spk"});
    ASSERT_TRUE(daemon);
    host = connect(*daemon);
    ASSERT_TRUE(host);
    auto opened = host->open_system_audio(got.fn());
    ASSERT_TRUE(opened && *opened);
    tap = std::move(**opened);
    ASSERT_TRUE(tap->start());
  }
  // Runs the host's events, as its owner does, until pred() holds.
  template <class Pred>
  bool dispatched_until(Pred pred) {
    return qova::testing::wait_until(
        [&] {
          host->dispatch();
          return pred();
        },
        kWait, kPoll);
  }
  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<AudioHost> host;
  Collected got;
  std::unique_ptr<SystemAudioStream> tap;
};

TEST_F(PulseTap, SilenceWhileNothingPlays) {
  ASSERT_TRUE(dispatched_until([&] { return got.size() >= 8000; })) << "the tap keeps the clock while nothing plays";
  for (float x : got.last(8000)) ASSERT_EQ(x, 0.0f);
  EXPECT_TRUE(tap->stop());
}

TEST_F(PulseTap, OtherProcessesAreHeardOursAreNot) {
  auto& d = daemon;
  // Ours (a child, as the web process is) at 440 Hz, another process's at
  // 1000 Hz; both start after the tap, so it must follow new sink inputs.
  ASSERT_TRUE(d->play_tone(440, "spk", false));
  ASSERT_TRUE(d->play_tone(1000, "spk", true));
  ASSERT_TRUE(dispatched_until([&] { return tone_power(got.last(8000), 1000) > 0.01; }))
      << "the other process's tone reaches the tap";
  // Half a second of both playing, then a window in which the other tone
  // is heard: on a loaded machine a player can leave gaps, so that window
  // is looked for rather than assumed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<float> window;
  ASSERT_TRUE(dispatched_until([&] {
    window = got.last(8000);
    return tone_power(window, 1000) > 0.01;
  })) << "the other process's tone keeps reaching the tap";
  EXPECT_LT(tone_power(window, 440), tone_power(window, 1000) / 1000) << "our own tone stays out";
}

// The connection has no thread of its own: what the server sends waits
// until the owner dispatches, and one dispatch hands out everything that
// became due since the tap started.
TEST_F(PulseTap, NothingIsDeliveredBetweenTheOwnersDispatches) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // audio becomes due, undispatched
  EXPECT_EQ(got.size(), 0u);
  host->dispatch();
  EXPECT_GE(got.size(), 16000u * 200 / 1000) << "at least 300 ms less the tap's delay";
  EXPECT_TRUE(tap->stop());
}

}  // namespace
}  // namespace qova::os::audio
