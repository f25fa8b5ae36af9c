// The PulseAudio audio host against a private daemon per test: which
// source counts as the microphone, the formats it reports, and the system
// audio tap that follows other processes' sink inputs but not ours.
#include "platform/os/audio.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/pulse_daemon.h"

namespace qova::os::audio {
namespace {

using qova_test::PulseDaemon;
using qova_test::tone_power;

std::unique_ptr<AudioHost> connect(const PulseDaemon& d) {
  auto host = connect_pulse({d.server()});
  EXPECT_TRUE(host) << (host ? "" : host.error().message);
  return host ? std::move(*host) : nullptr;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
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
    return eventually([&] {
      host->dispatch();
      return pred();
    });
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got.size(), 0u);
  host->dispatch();
  EXPECT_GE(got.size(), 16000u * 200 / 1000) << "at least 300 ms less the tap's delay";
  EXPECT_TRUE(tap->stop());
}

}  // namespace
}  // namespace qova::os::audio
