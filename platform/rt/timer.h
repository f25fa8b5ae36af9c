#pragma once
// Cancellable sleeps and delayed callbacks.
//
// sleep_for()/sleep_until() return false as soon as the token is cancelled.
// A TimerQueue runs callbacks on its own thread at their deadlines, in
// deadline order (ties in scheduling order). Callbacks should be short;
// longer work belongs on a pool (spawn() from the callback). A Timer is the
// handle of one scheduled callback: destroying it cancels the callback
// unless detach()ed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"

namespace qova::rt {

// True when the whole time passed, false when the token was cancelled.
bool sleep_until(Deadline deadline, const CancelToken& token = CancelToken::never());
bool sleep_for(Clock::duration d, const CancelToken& token = CancelToken::never());

class TimerQueue;

class [[nodiscard]] Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept;
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // True when this call stopped the callback from ever running. Once it
  // returns the callback is not running either, unless cancel() is called
  // from the callback itself.
  bool cancel();
  // Lets the callback run even though the handle goes away.
  void detach();
  // True while the callback has neither started nor been cancelled.
  bool pending() const;

  struct Core;

 private:
  friend class TimerQueue;
  Timer(std::shared_ptr<Core> core, Deadline at, std::uint64_t seq) : core_(std::move(core)), at_(at), seq_(seq) {}
  std::shared_ptr<Core> core_;
  Deadline at_{};
  std::uint64_t seq_ = 0;
};

class TimerQueue {
 public:
  explicit TimerQueue(std::string thread_name = "qova-timer");
  // Stops the thread; callbacks not yet started are dropped, not run.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Timer schedule_at(Deadline at, std::function<void()> callback);
  Timer schedule_after(Clock::duration d, std::function<void()> callback) {
    return schedule_at(deadline_after(d), std::move(callback));
  }
  std::size_t pending() const;

 private:
  std::shared_ptr<Timer::Core> core_;
  std::thread thread_;
};

// The process-wide timer queue (thread "qova-timer"), never destroyed.
TimerQueue& timer_queue();

}  // namespace qova::rt
