#pragma once
// A one-shot channel: one value, sent at most once, received once.
//
//   auto [tx, rx] = Oneshot<Answer>::make();
//   spawn([tx = std::move(tx)]() mutable { tx.send(compute()); });
//   auto answer = rx.receive(token, deadline_after(5s));
//
// receive() tells four outcomes apart: the value; kClosedCode when the
// sender went away without sending (or the value was already taken);
// kCancelledCode; kTimedOutCode. A value sent before the receiver gave up
// stays there for a later receive().
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"

namespace qova::rt {

inline base::Error channel_closed_error() {
  return base::Error(kClosedCode, "The channel was closed without a value.");
}

template <class T>
class Oneshot {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Delivers the value. False (and the value is dropped) when it was
    // already sent or the receiver is gone. Spends the sender either way.
    bool send(T value) {
      if (!s_) return false;
      auto s = std::move(s_);
      std::lock_guard lock(s->mutex);
      s->sender_gone = true;
      if (s->receiver_gone) return false;
      s->value.emplace(std::move(value));
      s->cv.notify_all();
      return true;
    }
    // True while sending could still reach a receiver.
    bool receiver_alive() const {
      if (!s_) return false;
      std::lock_guard lock(s_->mutex);
      return !s_->receiver_gone;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    void close() {
      if (!s_) return;
      auto s = std::move(s_);
      std::lock_guard lock(s->mutex);
      s->sender_gone = true;
      s->cv.notify_all();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    base::Result<T> receive(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline) {
      if (!s_) return std::unexpected(channel_closed_error());
      std::unique_lock lock(s_->mutex);
      token.wait_until(s_->cv, lock, deadline, [&] { return s_->value || s_->sender_gone; });
      if (s_->value) return take(lock);
      if (s_->sender_gone) return std::unexpected(channel_closed_error());
      return std::unexpected(wait_error(token));
    }
    // Fails with kEmptyCode while the sender may still send.
    base::Result<T> try_receive() {
      if (!s_) return std::unexpected(channel_closed_error());
      std::unique_lock lock(s_->mutex);
      if (s_->value) return take(lock);
      if (s_->sender_gone) return std::unexpected(channel_closed_error());
      return std::unexpected(base::Error(kEmptyCode, "No value has been sent yet."));
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    T take(std::unique_lock<std::mutex>& lock) {
      T v = std::move(*s_->value);
      s_->value.reset();
      lock.unlock();
      close();
      return v;
    }
    void close() {
      if (!s_) return;
      auto s = std::move(s_);
      std::optional<T> unread;  // destroyed outside the lock
      std::lock_guard lock(s->mutex);
      s->receiver_gone = true;
      unread = std::move(s->value);
      s->value.reset();
    }
    std::shared_ptr<Shared> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qova::rt
