/*
 * Runs a thread that listens for logind's sleep notices and delays each sleep while a capture
 * winds down. Watcher::start() launches run_watcher(), which opens the notices and stays in their
 * loop until the stop token fires or the bus is lost. Each notice goes through absorb_panics() to
 * will_sleep(), which emits the event and then polls the capture; returning from it lets the sleep
 * proceed.
 */
#include "src/shell/sleep_watch/sleep_watch.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/os/logind.h"
#include "platform/rt/pool.h"
#include "platform/rt/timer.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib::sleep_watch {
namespace {

using std::chrono::milliseconds;

constexpr const char* kWho = "Qova";
constexpr const char* kWhy = "Qova stops and saves a meeting recording before the system sleeps";

void print_line(const std::string& line) { std::fprintf(stderr, "[sleep_watch] %s\n", line.c_str()); }

void run_watcher(qova::shell::App& app, const Options& options, const qova::rt::CancelToken& stop) {
  qova::rt::set_thread_name(kThreadName);
  auto notices = qova::os::logind::SleepNotices::open(kWho, kWhy, options.bus_address);
  if (!notices) {
    print_line("logind sleep notices unavailable — sleep stop-&-save disabled: " + notices.error().message);
    return;
  }
  // Shared by all calls of lock_failed, so repeated failures print one line per watcher.
  bool lock_reported = false;
  qova::os::logind::SleepNotices::Handlers handlers;
  // A quit during the wait ends it: the sleeps end with the stop.
  Sleeper sleep = [&stop](milliseconds d) { (void)qova::rt::sleep_for(d, stop); };
  handlers.will_sleep = [&] { absorb_panics([&] { will_sleep(app, options.is_capturing, sleep); }); };
  handlers.lock_failed = [&](const qova::base::Error& e) {
    if (lock_reported) return;
    lock_reported = true;
    print_line("couldn't take the sleep delay lock; sleep won't wait for a recording to stop: " + e.message);
  };
  // The handlers refer to locals of this function, so they may be called only while run() is
  // executing.
  if (auto r = (*notices)->run(handlers, stop); !r)
    print_line("lost the system bus — sleep stop-&-save disabled: " + r.error().message);
}

}  // namespace

void real_sleep(milliseconds d) { std::this_thread::sleep_for(d); }

// Adds up the requested sleeps and reads no clock, so a sleeper that returns early still ends the
// loop after 60 polls. A capture seen stopped at 50 ms returns 350; one seen stopped at 2900 ms
// gets 100 ms of grace and returns 3000.
milliseconds wait_for_capture(const IsCapturing& is_capturing, const Sleeper& sleep) {
  if (!is_capturing()) return milliseconds(0);
  milliseconds waited(0);
  while (waited < kLongestWait) {
    sleep(kPollInterval);
    waited += kPollInterval;
    if (!is_capturing()) {
      auto grace = std::min(kGrace, kLongestWait - waited);
      if (grace > milliseconds(0)) sleep(grace);
      return waited + grace;
    }
  }
  return waited;
}

void absorb_panics(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    // Reported, then dropped: the sleep must be let go whatever went wrong.
    error_tracking::report_caught("sleep_watch");
  }
}

void will_sleep(qova::shell::App& app, const IsCapturing& is_capturing, const Sleeper& sleep) {
  (void)app.emit(kWillSleepEvent, nullptr);
  // Must follow the emit: the client stops its recording on that event, so waiting first would
  // only use up the time.
  wait_for_capture(is_capturing, sleep);
}

Watcher::~Watcher() { stop(); }

void Watcher::stop() { thread_.stop_and_join(); }

std::unique_ptr<Watcher> Watcher::start(qova::shell::App& app, Options options) {
  std::unique_ptr<Watcher> watcher(new Watcher());
  // Calling an empty std::function throws, so a missing probe is replaced by one that answers
  // false.
  if (!options.is_capturing) options.is_capturing = [] { return false; };
  auto thread = qova::rt::ServiceThread::start(
      "sleep-watch",
      [&app, options = std::move(options)](const qova::rt::CancelToken& stop) { run_watcher(app, options, stop); });
  if (!thread) {
    print_line(std::string("watcher thread failed to spawn — sleep stop-&-save disabled: ") + thread.error().message);
    return nullptr;
  }
  watcher->thread_ = std::move(*thread);
  return watcher;
}

std::shared_ptr<Watcher> spawn(qova::shell::App& app, IsCapturing is_capturing) {
  return Watcher::start(app, Options{{}, std::move(is_capturing)});
}

}  // namespace qova_desktop_app_lib::sleep_watch
