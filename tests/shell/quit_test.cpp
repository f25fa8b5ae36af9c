// The quit: the modules' quit steps in the reverse order of the list when
// the run ends, the states in the reverse order of their registration, and
// a recording that runs at quit stopped and kept before the App goes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/harness.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/oauth/connect_hooks.h"
#include "src/browser_bridge/browser/bridge_state.h"
#include "src/lib/setup.h"
#include "src/meetings/meeting_capture/meeting_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib {
namespace {

namespace fs = std::filesystem;
using qova::shell::RunEvent;
using testing::Harness;

std::vector<std::string> stopped;

template <char Name>
void record_stop(qova::shell::App&, const commands::StateRegistry&) {
  stopped.push_back(std::string(1, Name));
}

TEST(Quit, ModulesStopInTheReverseOrderOfTheListWhenTheRunEnds) {
  static const commands::Module list[] = {
      {.name = "a", .stop = record_stop<'a'>},
      {.name = "b"},  // no quit step
      {.name = "c", .stop = record_stop<'c'>},
      {.name = "d", .stop = record_stop<'d'>},
  };
  stopped.clear();
  auto states = std::make_shared<commands::StateRegistry>();
  qova::shell::Builder builder;
  builder.states = states->map();
  hooks::install(builder, states, list);
  qova::shell::headless::HeadlessApp app(std::move(builder));
  app.reopen();
  EXPECT_TRUE(stopped.empty()) << "a reopen stops nothing";
  app.exit(0);
  EXPECT_EQ(stopped, (std::vector<std::string>{"d", "c", "a"}));
}

// Records the order in which the values go, and what each still finds.
struct Gone {
  std::vector<std::string>* order;
  std::string name;
  const qova::shell::StateMap* map;
  ~Gone();
};
template <int N>
struct Slot {
  std::shared_ptr<Gone> value;
};
Gone::~Gone() { order->push_back(name + (map && map->get<Slot<0>>() ? "+0" : "")); }

TEST(Quit, StatesGoInTheReverseOrderOfTheirRegistration) {
  std::vector<std::string> order;
  {
    qova::shell::StateMap map;
    auto slot = [&](std::string name) { return std::make_shared<Gone>(&order, std::move(name), &map); };
    map.manage(std::make_shared<Slot<0>>(Slot<0>{slot("first")}));
    map.manage(std::make_shared<Slot<1>>(Slot<1>{slot("second")}));
    map.manage(std::make_shared<Slot<2>>(Slot<2>{slot("third")}));
    // A type registered again: the old value goes at once, the new one
    // takes its place at the end.
    map.manage(std::make_shared<Slot<1>>(Slot<1>{slot("second again")}));
    EXPECT_EQ(order, (std::vector<std::string>{"second+0"}));
    EXPECT_EQ(map.get<Slot<1>>()->value->name, "second again");
  }
  // Each goes while the ones registered before it are still there.
  EXPECT_EQ(order, (std::vector<std::string>{"second+0", "second again+0", "third+0", "first"}));
}

struct FakeInput final : qova::os::audio::InputStream {
  qova::base::Result<void> play() override { return {}; }
};

// The 44-byte header's data size against what the file holds.
struct WavSizes {
  std::uint32_t declared = 0;
  std::uintmax_t held = 0;
};
WavSizes wav_sizes(const fs::path& path) {
  char header[44] = {};
  std::ifstream(path, std::ios::binary).read(header, sizeof header);
  WavSizes s;
  std::memcpy(&s.declared, header + 40, sizeof s.declared);
  s.held = fs::file_size(path) - 44;
  return s;
}

// The program's modules over the headless App, the capture recording a
// microphone made here into `cache`.
struct Recording {
  qova::testing::TempDir data;
  qova::testing::TempDir cache;
  AppConfig config = default_config();
  Harness h;

  qova::base::Result<void> setup() {
    SetupEnv e;
    e.config = &config;
    e.states = h.states;
    auto dir = data.path();
    e.data_dir = [dir] { return qova::base::Result<fs::path>(dir); };
    e.local_data_dir = e.data_dir;
    e.stand_ins = testing::quiet_stand_ins();
    meeting_capture::Options capture;
    capture.open_sources = [] {
      meeting_capture::OpenedSources s;
      s.mic_stream = std::make_unique<FakeInput>();
      s.mic = std::make_shared<qova::os::audio::CaptureBuffer>();
      (*s.mic->samples.lock())->assign(16000, 0.25f);
      return s;
    };
    capture.recordings = std::make_shared<meeting_capture::Recordings>(
        [dir = cache.path()] { return qova::base::Result<fs::path>(dir); });
    commands::add_stand_in(e.stand_ins, std::make_shared<meeting_capture::Options>(std::move(capture)));
    return run_setup(*h.app, e);
  }
  bool heard_a_level() const {
    for (const auto& e : h.app->events())
      if (e.event == meeting_capture::kLevelEvent) return true;
    return false;
  }
};

// The capture thread calls a level function that reaches the App: at quit
// the recording is stopped and its spool finished before the App goes, and
// no later start can begin another.
TEST(Quit, ARecordingRunningAtQuitIsStoppedAndKeptBeforeTheAppGoes) {
  Recording r;
  ASSERT_TRUE(r.setup());
  auto started = r.h.call("recorder-pill", "start_meeting_capture");
  ASSERT_TRUE(started->ok) << started->error;
  // Events are recorded, not posted: look again until one came.
  ASSERT_TRUE(qova::testing::wait_until([&] { return r.heard_a_level(); }, std::chrono::seconds(30)));
  auto* capture = r.h.states->get<meeting_capture::MeetingCapture>();
  ASSERT_NE(capture, nullptr);
  auto spool = capture->active_spool();
  ASSERT_TRUE(spool);

  ::testing::internal::CaptureStderr();
  r.h.app->exit(0);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(capture->is_capturing()) << "the quit stopped the recording";
  EXPECT_FALSE(capture->active_spool());
  EXPECT_NE(err.find("[meeting_capture] stop: 16000 samples (~1s) spooled at " + *spool), std::string::npos) << err;
  const auto path = r.cache.path() / *spool;
  ASSERT_TRUE(fs::exists(path)) << "the recording is kept";
  auto sizes = wav_sizes(path);
  EXPECT_EQ(sizes.declared, sizes.held) << "the header matches the data";
  EXPECT_EQ(sizes.held, 16000u * 4u);

  auto again = capture->start([](float) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Couldn't start audio capture.");
  // The App goes before the states do, as in the program; nothing calls
  // into it afterwards (the sanitizer build would see it).
  r.h.app.reset();
  EXPECT_TRUE(fs::exists(path));
}

// Whether a thread of this process carries `name`.
bool thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

// What a pool, timer or service thread may still call after the quit: it
// reaches the App only through the App's gate, closed at the Exit run
// event, so a late call changes nothing and touches no App (after the App
// is gone, the sanitizer build would see it).
TEST(Quit, ALateCallAfterTheQuitReachesNoApp) {
  Recording r;
  ASSERT_TRUE(r.setup());
  // The loop names its thread once it runs.
  ASSERT_TRUE(qova::testing::wait_until([] { return thread_named("qova-scheduler"); }, std::chrono::seconds(30)));
  auto bridge = browser::bridge_state().value();
  ASSERT_TRUE(bridge);
  const struct {
    const char* what;
    std::function<void()> call;
  } late[] = {
      {"a status event of the browser bridge", [host = bridge->given_host()] { host.emit("bridge-late", nullptr); }},
      {"the main window's focus after a browser sign-in",
       [] { auth::browser_sign_in_hooks().value().focus_main_window(); }},
      {"the main window's focus after a connect", [] { oauth::connect_hooks().focus_main_window(); }},
  };
  auto gate = r.h.app->gate();
  ASSERT_TRUE(gate->open());

  r.h.app->exit(0);
  EXPECT_FALSE(gate->open());
  EXPECT_FALSE(thread_named("qova-scheduler")) << "the scheduler's loop is joined while the App is whole";
  r.h.app->run_pending();
  const auto events = r.h.app->events().size();
  for (const auto& c : late) {
    c.call();
    EXPECT_EQ(r.h.app->events().size(), events) << c.what << " sent an event";
    EXPECT_EQ(r.h.app->run_pending(), 0u) << c.what << " posted to the main thread";
  }
  r.h.app.reset();
  for (const auto& c : late) c.call();
  EXPECT_FALSE(gate->with([](qova::shell::App&) {}));
}

}  // namespace
}  // namespace qova_desktop_app_lib
