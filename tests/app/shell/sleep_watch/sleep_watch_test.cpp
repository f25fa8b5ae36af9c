// The sleep watcher: the bounded wait for the capture on a virtual clock,
// the handler's failure containment, and whole sleep cycles against a fake
// logind on a private bus.
#include "src/shell/sleep_watch/sleep_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/power/fake_logind.h"
#include "platform/shell/headless/headless_app.h"

namespace qova_desktop_app_lib::sleep_watch {
namespace {

using qova_test::FakeLogind;
using std::chrono::milliseconds;

// A capture that stops `stops_at` ms into the wait (never, when negative),
// on a clock that only the sleeper moves.
struct VirtualCapture {
  explicit VirtualCapture(long stop) : stops_at(stop) {}
  long stops_at;
  long now = 0;
  std::vector<long> sleeps;
  IsCapturing probe() {
    return [this] { return stops_at < 0 || now < stops_at; };
  }
  Sleeper sleeper() {
    return [this](milliseconds d) {
      sleeps.push_back(d.count());
      now += d.count();
    };
  }
};

TEST(WaitForCapture, PollsEvery50msAndGivesTheGraceThatIsLeft) {
  struct Case {
    long stops_at;
    int polls;
    long grace;
  } cases[] = {
      {0, 0, 0},       // nothing records: no wait at all
      {120, 3, 300},   // seen stopped at the 150 ms poll, then 300 ms
      {50, 1, 300},    // stopped by the first poll
      {2950, 59, 50},  // seen at the 59th poll: what is left of 3000 ms
      {2990, 60, 0},   // seen at the 60th poll: nothing left, no grace sleep
      {-1, 60, 0},     // never stops: 60 polls, no grace
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stops_at);
    VirtualCapture cap{c.stops_at};
    auto waited = wait_for_capture(cap.probe(), cap.sleeper());
    std::vector<long> expected(static_cast<std::size_t>(c.polls), 50);
    if (c.grace > 0) expected.push_back(c.grace);
    EXPECT_EQ(cap.sleeps, expected);
    EXPECT_EQ(waited.count(), c.polls * 50 + c.grace);
  }
}

std::unique_ptr<qova::shell::headless::HeadlessApp> make_app() {
  qova::shell::Builder b;
  b.identifier = "com.tessiro.desktop";
  return std::make_unique<qova::shell::headless::HeadlessApp>(std::move(b));
}

std::size_t will_sleep_events(const qova::shell::headless::HeadlessApp& app) {
  std::size_t n = 0;
  for (const auto& e : app.events())
    if (e.event == "power://will-sleep" && e.target == "*" && e.payload.is_null()) ++n;
  return n;
}

TEST(WillSleep, EmitsToEveryWindowAndSurvivesAFailingCaptureQuery) {
  auto app = make_app();
  VirtualCapture idle{0};
  will_sleep(*app, idle.probe(), idle.sleeper());
  EXPECT_EQ(will_sleep_events(*app), 1u);
  EXPECT_TRUE(idle.sleeps.empty());

  // The query fails: the handler ends there and the caller goes on.
  absorb_panics([&] {
    will_sleep(
        *app, []() -> bool { throw std::runtime_error("no capture state"); }, [](milliseconds) {});
  });
  EXPECT_EQ(will_sleep_events(*app), 2u) << "the event goes out before the capture is asked";
}

// A capture that is running when first asked and stops 120 ms later.
struct StopsAfter120ms {
  std::shared_ptr<std::atomic<long long>> first = std::make_shared<std::atomic<long long>>(-1);
  IsCapturing probe() const {
    auto f = first;
    return [f] {
      auto now = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      long long expected = -1;
      f->compare_exchange_strong(expected, now);
      return now - f->load() < 120;
    };
  }
};

TEST(SleepWatcherLogind, EverySleepIsAnnouncedAndDelayedOnlyAsLongAsNeeded) {
  FakeLogind logind;
  if (logind.address().empty()) GTEST_SKIP() << logind.problem();
  auto app = make_app();
  std::atomic<bool> recording{false};
  StopsAfter120ms capture;
  auto capture_probe = capture.probe();
  Options options;
  options.bus_address = logind.address();
  options.is_capturing = [&] { return recording.load() && capture_probe(); };
  auto watcher = Watcher::start(*app, options);
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 1; }));
  auto rows = logind.inhibitors();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].what, "sleep");
  EXPECT_EQ(rows[0].who, "Qova");

  // The same signal from a client that is not logind is not delivered.
  ASSERT_TRUE(logind.emit_spoofed_prepare_for_sleep(true));
  std::this_thread::sleep_for(milliseconds(300));  // a while in which nothing may happen
  EXPECT_EQ(logind.count("delay"), 1u);
  EXPECT_EQ(will_sleep_events(*app), 0u);

  using Clock = std::chrono::steady_clock;
  auto release_time = [&](bool with_capture) {
    recording = with_capture;
    auto t0 = Clock::now();
    EXPECT_TRUE(logind.emit_prepare_for_sleep(true));
    EXPECT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 0; }));
    return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  };

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    // Nothing records: the delay lock goes at once.
    auto quick = release_time(false);
    EXPECT_LT(quick.count(), 2500);  // far below the 3 s a wrong wait would take
    EXPECT_EQ(will_sleep_events(*app), static_cast<std::size_t>(2 * cycle - 1));
    ASSERT_TRUE(logind.emit_prepare_for_sleep(false));
    ASSERT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 1; }))
        << "a new delay lock after waking";

    // The capture stops 120 ms in: polls at 50, 100, 150 ms, then 300 ms
    // of grace, about 450 ms in all.
    *capture.first = -1;
    auto waited = release_time(true);
    EXPECT_GE(waited.count(), 440);
    EXPECT_LT(waited.count(), 2500);
    EXPECT_EQ(will_sleep_events(*app), static_cast<std::size_t>(2 * cycle));
    ASSERT_TRUE(logind.emit_prepare_for_sleep(false));
    ASSERT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 1; }));
  }

  watcher.reset();
  EXPECT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 0; })) << "stopping lets the lock go";
}

// A quit while the watcher waits for a recording that does not stop: the
// module's quit step ends the wait at once instead of after 3 s, and the
// delay lock goes with the watcher.
TEST(SleepWatcherLogind, StoppingTheWatcherEndsAWaitForTheCapture) {
  FakeLogind logind;
  if (logind.address().empty()) GTEST_SKIP() << logind.problem();
  auto app = make_app();
  Options options;
  options.bus_address = logind.address();
  options.is_capturing = [] { return true; };
  auto watcher = Watcher::start(*app, options);
  ASSERT_NE(watcher, nullptr);
  ASSERT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 1; }));
  ASSERT_TRUE(logind.emit_prepare_for_sleep(true));
  ASSERT_TRUE(qova::testing::wait_until([&] { return will_sleep_events(*app) == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  watcher->stop();
  auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(took.count(), 2500) << "the 3 s wait was not cut short";
  EXPECT_TRUE(qova::testing::wait_until([&] { return logind.count("delay") == 0; }));
  watcher->stop();  // a second stop does nothing
}

TEST(SleepWatcherLogind, WithoutABusOneLineAndTheApplicationCarriesOn) {
  auto app = make_app();
  testing::internal::CaptureStderr();
  auto watcher = Watcher::start(*app, Options{"unix:path=/nonexistent/qova-no-bus", [] { return false; }});
  ASSERT_NE(watcher, nullptr);
  watcher.reset();  // joins: the thread has ended by itself
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[sleep_watch] logind sleep notices unavailable — sleep stop-&-save disabled: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(will_sleep_events(*app), 0u);
}

}  // namespace
}  // namespace qova_desktop_app_lib::sleep_watch
