/*
 * Turns periodic microphone probes into the meeting events. On its own thread the watcher sleeps,
 * probes, and passes the result to step(), which holds the whole decision and does no emitting
 * itself. The application name is fetched from the main thread through a callback, and only when a
 * busy run begins. WatcherState belongs to the loop alone, so it needs no lock; the detection
 * switch is the value shared with other threads and is atomic.
 */
#include <unistd.h>

#include <limits>

#include "platform/os/mic_users.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/pool.h"
#include "platform/rt/service_thread.h"
#include "platform/rt/timer.h"
#include "platform/shell/plugins/desktop.h"
#include "src/meetings/meeting/meeting.h"
#include "src/meetings/recorder/recorder.h"

namespace qova_desktop_app_lib::meeting {

Emission step(WatcherState& s, Poll poll, bool enabled, bool pill_open,
              const std::function<std::string()>& fetch_app_name) {
  // An ignored poll neither lengthens nor breaks a run: Busy, Busy, Ignored, Busy counts as three.
  if (poll == Poll::Ignored) return {};
  if (poll == Poll::Busy) {
    // The name is taken at the first busy poll, since by the fifth the user may have moved to
    // another application.
    if (s.run_length == 0) s.app_name = fetch_app_name ? fetch_app_name() : std::string();
    if (s.run_length < std::numeric_limits<std::uint32_t>::max()) ++s.run_length;
    if (s.run_length < kBusyPollsToAnnounce || s.announced) return {};
    // The run is marked even when nothing is emitted. Switching detection on in mid-run therefore
    // brings no late "detected", but the end of that run can still be reported.
    s.announced = true;
    if (pill_open || !enabled) return {};
    return {Emission::Kind::Detected, s.app_name};
  }
  // One free poll resets the count, so four busy polls, a free one and four more announce nothing.
  s.run_length = 0;
  const bool was_announced = s.announced;
  s.announced = false;
  if (was_announced && (enabled || pill_open)) {
    s.app_name.clear();
    return {Emission::Kind::Ended, {}};
  }
  return {};
}

namespace coreaudio {

ProbeAnswer other_process_using_microphone() {
  auto streams = qova::os::record_streams();
  if (!streams) return ProbeAnswer::Undetermined;
  return qova::os::microphone_users(*streams, ::getpid()).empty() ? ProbeAnswer::NotInUse : ProbeAnswer::InUseByOther;
}

}  // namespace coreaudio

Poll poll_microphone() {
  switch (coreaudio::other_process_using_microphone()) {
    case coreaudio::ProbeAnswer::NotInUse: return Poll::Free;
    case coreaudio::ProbeAnswer::InUseByOther: return Poll::Busy;
    case coreaudio::ProbeAnswer::Undetermined: break;
  }
  // This fallback cannot tell our own recording from another program's.
  auto running = qova::os::default_source_running();
  // The outer test is for a failed query, the inner for a missing default source; neither says
  // whether the microphone is free.
  if (!running || !*running) return Poll::Ignored;
  return **running ? Poll::Busy : Poll::Free;
}

std::string frontmost_app_name_blocking(qova::shell::App& app, NameQuery name) {
  if (!name) name = qova::shell::plugins::desktop::frontmost_app_name_x11;
  auto [tx, rx] = qova::rt::Oneshot<std::string>::make();
  // The posted task shares ownership of the sender, so a main thread that reaches it after the
  // time-out still has a valid object to send to.
  auto sender = std::make_shared<qova::rt::Oneshot<std::string>::Sender>(std::move(tx));
  auto posted = app.run_on_main([sender, name] { sender->send(name().value_or("")); });
  if (!posted) return {};
  auto got = rx.receive(qova::rt::CancelToken::never(), qova::rt::deadline_after(kNameWait));
  return got ? std::move(*got) : std::string();
}

Watcher::~Watcher() { thread_.stop_and_join(); }

std::unique_ptr<Watcher> Watcher::start(qova::shell::App& app, WatcherOptions options) {
  if (!options.poll) options.poll = poll_microphone;
  if (!options.pill_open) options.pill_open = [](qova::shell::App& a) { return recorder::pill_open(a); };
  if (!options.app_name) options.app_name = [](qova::shell::App& a) { return frontmost_app_name_blocking(a); };
  if (!options.enabled) options.enabled = [] { return true; };
  auto thread = qova::rt::ServiceThread::start(
      kThreadName, [&app, options = std::move(options)](const qova::rt::CancelToken& stop) {
        WatcherState state;
        // The sleep comes first, so at the default interval the earliest announcement is about 10
        // s after the start. A stop request ends the sleep and with it the loop.
        while (qova::rt::sleep_for(options.interval, stop)) {
          const bool enabled = options.enabled();
          const Poll poll = options.poll();
          // step() would change nothing here, so the pill is not queried either.
          if (poll == Poll::Ignored) continue;
          const bool pill = options.pill_open(app);
          auto out = step(state, poll, enabled, pill, [&] { return options.app_name(app); });
          if (out.kind == Emission::Kind::Detected) (void)app.emit(kDetectedEvent, commands::Json(out.app_name));
          if (out.kind == Emission::Kind::Ended) (void)app.emit(kEndedEvent, nullptr);
        }
      });
  if (!thread) return nullptr;
  std::unique_ptr<Watcher> watcher(new Watcher());
  // The thread is already running when it is handed over; from here the destructor stops and joins
  // it.
  watcher->thread_ = std::move(*thread);
  return watcher;
}

std::unique_ptr<Watcher> start_watcher(qova::shell::App& app, std::shared_ptr<const DetectionSwitch> detection) {
  WatcherOptions options;
  options.enabled = [detection = std::move(detection)] { return detection->enabled.load(std::memory_order_relaxed); };
  // Without a thread the application carries on without meeting detection.
  return Watcher::start(app, std::move(options));
}

}  // namespace qova_desktop_app_lib::meeting
