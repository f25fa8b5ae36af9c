// Meeting detection: the poll state machine, the name lookup on the main
// thread, and the watcher against a real PulseAudio server (skipped
// without one; scripts/with-services starts one).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include "platform/os/mic_users.h"
#include "platform/shell/headless/headless_app.h"
#include "src/meetings/meeting/meeting.h"
#include "support/wait_until.h"

extern char** environ;

namespace qova_desktop_app_lib::meeting {
namespace {

using qova::shell::headless::HeadlessApp;
using Kind = Emission::Kind;

// One poll of a script: what the probe saw and the surroundings, and what
// must come out.
struct Step {
  Poll poll;
  bool enabled = true;
  bool pill = false;
  std::string frontmost = "App";
  Kind expect = Kind::Quiet;
  std::string name = "";
};

void play(const std::vector<Step>& script, const char* what, int* lookups = nullptr) {
  WatcherState s;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const auto& st = script[i];
    auto out = step(s, st.poll, st.enabled, st.pill, [&] {
      if (lookups) ++*lookups;
      return st.frontmost;
    });
    EXPECT_EQ(out.kind, st.expect) << what << ", poll " << i;
    if (st.expect == Kind::Detected) {
      EXPECT_EQ(out.app_name, st.name) << what << ", poll " << i;
    }
  }
}

std::vector<Step> busy(int n, Step each = {Poll::Busy}) { return std::vector<Step>(n, each); }
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WatcherStep, AnnouncesOncePerRunWithTheFirstName) {
  // Five busy polls announce, with the name seen at the first of them.
  auto run = std::vector<Step>{{Poll::Busy, true, false, "Zoom"}} + busy(3, {Poll::Busy, true, false, "Other"}) +
             std::vector<Step>{{Poll::Busy, true, false, "Other", Kind::Detected, "Zoom"}} + busy(5) +
             std::vector<Step>{{Poll::Free, true, false, "", Kind::Ended}, {Poll::Free}};
  int lookups = 0;
  play(run, "long run", &lookups);
  EXPECT_EQ(lookups, 1);

  // Four busy polls then free: nothing; the next run asks for a new name.
  lookups = 0;
  play(busy(4) + std::vector<Step>{{Poll::Free}} + busy(4, {Poll::Busy, true, false, "Meet"}) +
           std::vector<Step>{{Poll::Busy, true, false, "x", Kind::Detected, "Meet"}},
       "short run", &lookups);
  EXPECT_EQ(lookups, 2);

  // Ignored polls change nothing, in the middle of a run too.
  play(busy(2) + std::vector<Step>{{Poll::Ignored}, {Poll::Ignored}} + busy(2) +
           std::vector<Step>{{Poll::Busy, true, false, "App", Kind::Detected, "App"}},
       "ignored polls");
}

TEST(WatcherStep, SwitchAndPillDecideWhatIsEmitted) {
  // Off at the fifth poll: no announcement for this run, even when back on;
  // the end is still told because it was announced and detection is on.
  play(busy(4) + std::vector<Step>{{Poll::Busy, false}, {Poll::Busy, true}, {Poll::Free, true, false, "", Kind::Ended}},
       "off at the fifth poll");
  // Off for a whole run without a pill: neither event.
  play(busy(6, {Poll::Busy, false}) + std::vector<Step>{{Poll::Free, false}}, "off all along");
  // With the pill open: no announcement, but the end is told while the pill
  // is still open, even with detection off.
  play(busy(6, {Poll::Busy, true, true}) + std::vector<Step>{{Poll::Free, false, true, "", Kind::Ended}}, "pill open");
  // Pill closed and detection off at the end: nothing.
  play(busy(6, {Poll::Busy, true, true}) + std::vector<Step>{{Poll::Free, false, false}}, "pill closed, off");
}

TEST(WatcherStep, RunLengthSaturates) {
  WatcherState s;
  s.run_length = 0xFFFFFFFFu;
  s.announced = true;
  auto out = step(s, Poll::Busy, true, false, [] { return std::string("x"); });
  EXPECT_EQ(out.kind, Kind::Quiet);
  EXPECT_EQ(s.run_length, 0xFFFFFFFFu);
}

// Runs the headless main thread's queue until `pred` holds (events from
// other threads do not wake HeadlessApp::run_until, so this polls).
bool pump_until(HeadlessApp& app, const std::function<bool()>& pred, std::chrono::seconds limit) {
  return qova::testing::wait_until(
      [&] {
        app.run_pending();
        return pred();
      },
      limit, std::chrono::milliseconds(10));
}

TEST(FrontmostName, ComesFromTheMainThreadUnchanged) {
  HeadlessApp app{qova::shell::Builder{}};
  const std::string raw = "  " + std::string(100, 'n') + " \xc3\xa9 ";
  std::string got;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    got = frontmost_app_name_blocking(app, [raw]() -> std::optional<std::string> { return raw; });
    done = true;
  });
  EXPECT_TRUE(pump_until(
      app, [&] { return done.load(); }, std::chrono::seconds(10)));
  asker.join();
  EXPECT_EQ(got, raw);

  got = "unset";
  done = false;
  std::thread asker2([&] {
    got = frontmost_app_name_blocking(app, []() -> std::optional<std::string> { return std::nullopt; });
    done = true;
  });
  EXPECT_TRUE(pump_until(
      app, [&] { return done.load(); }, std::chrono::seconds(10)));
  asker2.join();
  EXPECT_EQ(got, "");
}

TEST(FrontmostName, AMainThreadThatDoesNotAnswerGivesEmpty) {
  HeadlessApp app{qova::shell::Builder{}};
  auto late = []() -> std::optional<std::string> { return "late"; };
  // Nobody runs the main thread's queue: the wait ends after its second.
  EXPECT_EQ(frontmost_app_name_blocking(app, late), "");
  app.stop_loop();
  EXPECT_EQ(frontmost_app_name_blocking(app, late), "");
}

TEST(MicUsers, OnlyOtherClientsReadingARealSourceCount) {
  using qova::os::RecordStream;
  auto s = [](std::uint32_t index) {
    RecordStream r;
    r.index = index;
    r.has_client = true;
    r.pid = 4242;
    return r;
  };
  std::vector<RecordStream> all;
  all.push_back(s(1));  // counts
  auto corked = s(2);
  corked.corked = true;
  all.push_back(corked);
  auto monitor = s(3);
  monitor.reads_monitor = true;
  all.push_back(monitor);
  auto meter = s(4);
  meter.level_meter = true;
  all.push_back(meter);
  auto ours = s(5);
  ours.pid = 77;
  all.push_back(ours);
  auto module = s(6);
  module.has_client = false;
  all.push_back(module);
  auto nameless = s(7);
  nameless.pid.reset();  // a process that cannot be named counts as another
  all.push_back(nameless);
  auto users = qova::os::microphone_users(all, 77);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].index, 1u);
  EXPECT_EQ(users[1].index, 7u);
}

TEST(MicProbe, NoSoundServerIgnoresThePoll) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/qova-no-server", 1);
  EXPECT_FALSE(qova::os::record_streams());
  EXPECT_EQ(coreaudio::other_process_using_microphone(), coreaudio::ProbeAnswer::Undetermined);
  EXPECT_FALSE(qova::os::default_source_running());
  EXPECT_EQ(poll_microphone(), Poll::Ignored);
  if (old) {
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

// ---- against a real sound server

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// A volume meter: a peak-detect record stream on `source`, kept until the
// process is killed. The suite's own executable plays it when started with
// QOVA_TEST_LEVEL_METER=<source> (see the initializer below).
[[noreturn]] void run_level_meter(const char* source) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "level-meter");
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ::_exit(2);
  while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) ::_exit(3);
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 25, 1};
  pa_stream* stream = pa_stream_new(ctx, "Peak detect", &spec, nullptr);
  pa_stream_set_read_callback(
      stream,
      [](pa_stream* st, size_t, void*) {
        const void* data;
        size_t n;
        while (pa_stream_readable_size(st) > 0 && pa_stream_peek(st, &data, &n) == 0 && (data || n)) pa_stream_drop(st);
      },
      nullptr);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = sizeof(float);
  if (pa_stream_connect_record(stream, source, &attr,
                               static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY)) < 0)
    ::_exit(4);
  for (;;)
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) ::_exit(5);
}

[[maybe_unused]] const bool kLevelMeterMode = [] {
  if (const char* source = std::getenv("QOVA_TEST_LEVEL_METER")) run_level_meter(source);
  return false;
}();

pid_t level_meter_on(const std::string& source) {
  std::string self = "/proc/self/exe";
  std::vector<char*> args{self.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back("QOVA_TEST_LEVEL_METER=" + source);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), env.data()) != 0) return -1;
  return pid;
}

class RealPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no sound server (run under scripts/with-services)";
    if (std::system("command -v pactl >/dev/null 2>&1 && command -v parec >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "pactl or parec is missing";
    module_ = run("pactl load-module module-sine-source source_name=qova_test_mic rate=16000");
    ASSERT_FALSE(module_.empty());
  }
  void TearDown() override {
    for (auto pid : children_) stop(pid);
    if (!module_.empty()) run("pactl unload-module " + module_);
  }
  pid_t record_from(const std::string& source) {
    auto pid = spawn({"parec", "-d", source, "--raw"});
    children_.push_back(pid);
    return pid;
  }
  // Waits until the server lists a stream of `pid`.
  bool wait_for_stream(pid_t pid) {
    return qova::testing::wait_until([&] {
      if (auto streams = qova::os::record_streams())
        for (const auto& s : *streams)
          if (s.pid == pid) return true;
      return false;
    });
  }
  std::string module_;
  std::vector<pid_t> children_;
};

TEST_F(RealPulse, ARecorderOfARealSourceIsAMeetingAndMonitorReadersAreNot) {
  auto monitor_reader = record_from("spk.monitor");
  ASSERT_TRUE(wait_for_stream(monitor_reader));
  auto meter = level_meter_on("qova_test_mic");
  ASSERT_GT(meter, 0);
  children_.push_back(meter);
  ASSERT_TRUE(wait_for_stream(meter));
  auto streams = qova::os::record_streams();
  ASSERT_TRUE(streams) << streams.error().message;
  // The fallback's question has an answer on a server with a default source.
  auto fallback = qova::os::default_source_running();
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_TRUE(fallback->has_value());
  for (const auto& s : *streams)
    if (s.pid == monitor_reader) {
      EXPECT_TRUE(s.reads_monitor);
    } else if (s.pid == meter) {
      EXPECT_TRUE(s.level_meter);
      EXPECT_FALSE(s.reads_monitor);
    }

  HeadlessApp app{qova::shell::Builder{}};
  WatcherOptions options;
  options.interval = std::chrono::milliseconds(100);
  options.app_name = [](qova::shell::App&) { return std::string("Meeting App"); };
  options.pill_open = [](qova::shell::App&) { return false; };
  options.enabled = [] { return true; };
  auto polls = std::make_shared<std::atomic<int>>(0);
  auto busy_polls = std::make_shared<std::atomic<int>>(0);
  // Other suites may record from the same server at the same time: only
  // the streams of this test's children are looked at.
  auto mic_pid = std::make_shared<std::atomic<pid_t>>(-1);
  options.poll = [polls, busy_polls, monitor_reader, meter, mic_pid] {
    auto all = qova::os::record_streams();
    if (!all) return Poll::Ignored;
    std::vector<qova::os::RecordStream> ours;
    for (const auto& s : *all)
      if (s.pid == monitor_reader || s.pid == meter || s.pid == mic_pid->load()) ours.push_back(s);
    auto p = qova::os::microphone_users(ours, ::getpid()).empty() ? Poll::Free : Poll::Busy;
    ++*polls;
    if (p == Poll::Busy) ++*busy_polls;
    return p;
  };
  auto watcher = Watcher::start(app, options);
  ASSERT_NE(watcher, nullptr);
  auto count = [&](std::string_view name) {
    int n = 0;
    for (const auto& e : app.events())
      if (e.event == name) ++n;
    return n;
  };
  // Monitor readers and level meters alone are no meeting.
  ASSERT_TRUE(pump_until(
      app, [&] { return polls->load() >= 8; }, std::chrono::seconds(30)));
  EXPECT_EQ(count(kDetectedEvent), 0);

  auto mic = record_from("qova_test_mic");
  mic_pid->store(mic);
  ASSERT_TRUE(pump_until(
      app, [&] { return count(kDetectedEvent) == 1; }, std::chrono::seconds(30)));
  EXPECT_GE(busy_polls->load(), 5);
  for (const auto& e : app.events())
    if (e.event == kDetectedEvent) {
      EXPECT_EQ(e.payload, "Meeting App");
    }
  stop(mic);
  children_.erase(std::find(children_.begin(), children_.end(), mic));
  ASSERT_TRUE(pump_until(
      app, [&] { return count(kEndedEvent) == 1; }, std::chrono::seconds(30)));
  watcher.reset();
  EXPECT_EQ(count(kDetectedEvent), 1);
  EXPECT_EQ(count(kEndedEvent), 1);
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting
