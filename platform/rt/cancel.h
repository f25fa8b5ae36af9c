#pragma once
// Cancellation tokens. A token is a cheap shared handle; cancel() is
// idempotent and wakes every kind of wait at once:
//  - condition-variable waits made through wait_until()/sleep_for();
//  - poll() waits that include event_fd() (readable once cancelled);
//  - anything else through on_cancel() callbacks (curl_multi_wakeup, ...).
// Callbacks run on the cancelling thread, outside the token's lock; a
// callback registered after cancellation runs at once on the caller.
// Never call cancel() while holding a mutex that a waiter passes to
// wait_until(): the wake-up takes that mutex.
//
// Lock order: a waiter's own mutex before the token's internal one. cancel()
// holds no lock while it runs callbacks or destroys them, and a child's
// cancel() lets go of its own lock before it unregisters from its parent.
// Callbacks must not throw: one that does ends the process.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qova::rt {

class CancelToken;

// Unregisters its callback on destruction; after that returns, the
// callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  // Unregisters. If cancel() is running the callback on another thread,
  // waits until it has returned.
  void reset();
  // Like reset(), but releases `held` while waiting for a running callback
  // (and takes it again before returning): for callbacks that need the
  // mutex the caller holds.
  void reset(std::unique_lock<std::mutex>& held);

 private:
  friend class CancelToken;
  struct State;
  CancelRegistration(std::shared_ptr<State> state, std::uint64_t id);
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  CancelToken();  // a fresh, uncancelled token
  // Shares one token that is never cancelled: cancel() on it does nothing
  // and callbacks registered with it are dropped at once.
  static CancelToken never();

  void cancel() const;
  bool cancelled() const;

  // Readable (POLLIN) once the token is cancelled. Owned by the token.
  int event_fd() const;

  CancelRegistration on_cancel(std::function<void()> callback) const;

  // Like on_cancel, but never runs the callback on the caller: returns false
  // (and registers nothing) when the token is already cancelled.
  bool register_unless_cancelled(CancelRegistration& out, std::function<void()> callback) const;

  // A new token cancelled when this one is (and cancellable on its own).
  CancelToken child() const;

  // Sleeps until the deadline or the cancel. Returns false when cancelled.
  bool sleep_until(Clock::time_point deadline) const;
  bool sleep_for(Clock::duration d) const {
    auto now = Clock::now();  // a huge `d` means forever, never the past
    return sleep_until(d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d);
  }

  // Waits on `cv` with `lock` held until pred() is true, the deadline passes
  // or the token is cancelled. Returns pred(), evaluated under `lock` just
  // before returning. The cv must be one that the waker also notifies; the
  // token notifies it on cancel (taking the lock's mutex to do so). When the
  // wait ends while a cancel() is waking it, the lock is let go briefly, so
  // re-read the guarded state after the call rather than before it.
  template <class Pred>
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                  Pred pred) const {
    CancelRegistration reg;
    if (!register_unless_cancelled(reg, [&cv, m = lock.mutex()] {
          std::lock_guard g(*m);
          cv.notify_all();
        }))
      return pred();
    while (!pred()) {
      if (cancelled()) break;
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // A cancel() running the callback right now is blocked on our mutex:
    // let go of it while unregistering.
    reg.reset(lock);
    return pred();
  }
  template <class Pred>
  bool wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return wait_until(cv, lock, Clock::time_point::max(), std::move(pred));
  }

  bool operator==(const CancelToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qova::rt
