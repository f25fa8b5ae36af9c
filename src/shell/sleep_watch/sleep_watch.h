#pragma once
// The sleep watcher: before the system sleeps it tells every window
// ("power://will-sleep", payload null; the web client stops a running
// recording when it hears it), waits a bounded time for the meeting capture
// to stop, and then lets the sleep go ahead. It never refuses a sleep.
//
// On Linux the notice is logind's PrepareForSleep signal, and the wait is
// made possible by a "sleep" delay inhibitor that the watcher holds while
// the system is awake: it is released when the handler returns, and a new
// one is taken when the system has woken (PrepareForSleep false), so every
// sleep is announced and delayed. logind waits at most InhibitDelayMaxSec
// (5 s by default) for a delay lock, more than the handler's 3.3 s.
//
// The watcher runs on its own thread, "qova-sleep-watcher", from start-up
// until the module's quit step; the wait blocks only that thread. Its diagnostics are single "[sleep_watch] " lines on
// standard error; a watcher that cannot start leaves the application
// running without it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/rt/cancel.h"
#include "platform/rt/service_thread.h"
#include "platform/shell/app.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::sleep_watch {

inline constexpr std::string_view kWillSleepEvent = "power://will-sleep";
inline constexpr std::string_view kThreadName = "qova-sleep-watcher";
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::milliseconds kLongestWait{3000};
inline constexpr std::chrono::milliseconds kGrace{300};

// Whether the meeting capture is running. It must not block on the
// capture's lock (a busy lock counts as running). It may throw; the
// handler then ends as if the capture had stopped. The application asks
// MeetingCapture::is_capturing; an empty one counts as never capturing.
using IsCapturing = std::function<bool()>;

// The capture's answer as start-up finds it: managed state that the meeting
// capture's module registers. Without one nothing counts as recording.
struct CaptureProbe {
  IsCapturing is_capturing;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

// Returns at once when nothing records. Otherwise polls every 50 ms; a
// capture seen stopped after t ms gets min(300, 3000 - t) ms more, and one
// still running after the 60th poll (3000 ms) ends the wait with no grace.
// Returns the time waited.
std::chrono::milliseconds wait_for_capture(const IsCapturing& is_capturing, const Sleeper& sleep = real_sleep);

// Runs `handler` so that an exception raised inside it is caught and
// dropped; the caller carries on as if it had returned.
void absorb_panics(const std::function<void()>& handler);

// The will-sleep handler: emit, then wait for the capture. A failed emit
// is ignored.
void will_sleep(qova::shell::App& app, const IsCapturing& is_capturing, const Sleeper& sleep = real_sleep);

struct Options {
  std::string bus_address;  // empty: the system bus
  IsCapturing is_capturing;
};

// A running watcher. Stopping or destroying it ends the thread (a wait for
// the capture under way ends early) and releases the delay lock.
class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the thread and returns at once; null (after one line) when the
  // thread cannot be started. `app` must outlive the watcher's thread.
  static std::unique_ptr<Watcher> start(qova::shell::App& app, Options options);
  // Ends the thread and waits for it; a second call does nothing.
  void stop();

 private:
  Watcher() = default;
  qova::rt::ServiceThread thread_;
};

// What the setup hook calls, after the meeting watcher: the watcher, which
// the module keeps as managed state until its quit step stops it; null
// when it could not start.
std::shared_ptr<Watcher> spawn(qova::shell::App& app, IsCapturing is_capturing);

// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::sleep_watch
