#pragma once
// A latest-value channel. Writers replace the value; each reader keeps the
// version it has seen and waits for a newer one. Readers that fall behind
// skip straight to the latest value: intermediate values are not queued.
//
//   Watch<Status> status(Status::idle);
//   auto rx = status.subscribe();
//   status.set(Status::busy);                       // any thread
//   auto s = rx.changed(token, deadline_after(1s));  // Status::busy
//
// Watch is a shared handle (copies refer to the same value). close() ends
// it: readers still get a change they have not seen, then kClosedCode.
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/wait.h"

namespace qova::rt {

template <class T>
class Watch {
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    // The current value; marks it seen.
    T current() {
      std::lock_guard lock(s_->mutex);
      seen_ = s_->version;
      return s_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(s_->mutex);
      return s_->version != seen_;
    }
    // Waits for a value newer than the last one seen and returns it (marked
    // seen). Fails with kClosedCode once closed and nothing new is left,
    // kCancelledCode or kTimedOutCode.
    base::Result<T> changed(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline) {
      std::unique_lock lock(s_->mutex);
      token.wait_until(s_->cv, lock, deadline, [&] { return s_->version != seen_ || s_->closed; });
      if (s_->version != seen_) {
        seen_ = s_->version;
        return s_->value;
      }
      if (s_->closed) return std::unexpected(channel_closed_error());
      return std::unexpected(wait_error(token));
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<Shared> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    std::shared_ptr<Shared> s_;
    std::uint64_t seen_;
  };

  Watch() requires std::default_initializable<T> : s_(std::make_shared<Shared>(T{})) {}
  explicit Watch(T initial) : s_(std::make_shared<Shared>(std::move(initial))) {}

  // Replaces the value and wakes every reader. Ignored once closed.
  void set(T value) {
    std::unique_lock lock(s_->mutex);
    if (s_->closed) return;
    std::swap(s_->value, value);
    ++s_->version;
    s_->cv.notify_all();
    lock.unlock();  // the old value is destroyed outside the lock
  }
  // Changes the value in place under the lock: f(T&) returns true when it
  // changed something worth waking readers for.
  template <class F>
  bool modify(F&& f) {
    std::lock_guard lock(s_->mutex);
    if (s_->closed) return false;
    if (!std::forward<F>(f)(s_->value)) return false;
    ++s_->version;
    s_->cv.notify_all();
    return true;
  }
  T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }
  void close() {
    std::lock_guard lock(s_->mutex);
    s_->closed = true;
    s_->cv.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(s_->mutex);
    return s_->closed;
  }
  // A reader that has seen the current value and waits for the next.
  Receiver subscribe() const {
    std::lock_guard lock(s_->mutex);
    return Receiver(s_, s_->version);
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace qova::rt
