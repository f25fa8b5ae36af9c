/*
 * Hands the lock over directly under mutex_: a thread that unlocks or gives up waiting runs
 * grant_locked(), which updates readers_ and writer_ on behalf of the waiters it serves before
 * waking them. A woken waiter therefore owns the lock already and only wraps it in a guard.
 * Newcomers take the lock at once only while the queue is empty, so none can slip in between a
 * release and a wake-up.
 */
#include "platform/rt/rwlock.h"

#include <condition_variable>

namespace qova::rt {

// Lives on the waiting thread's stack while queue_ holds a bare pointer to it, so it must be out
// of the queue before that frame ends: popped by a grant or erased through pos.
struct RwLock::Waiter {
  explicit Waiter(bool w) : writer(w) {}
  bool writer;
  bool granted = false;
  std::condition_variable cv;
  std::list<Waiter*>::iterator pos;
};

ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = o.lock_;
    o.lock_ = nullptr;
  }
  return *this;
}

void ReadGuard::unlock() {
  if (lock_) lock_->unlock_read();
  lock_ = nullptr;
}

WriteGuard& WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    lock_ = o.lock_;
    o.lock_ = nullptr;
  }
  return *this;
}

void WriteGuard::unlock() {
  if (lock_) lock_->unlock_write();
  lock_ = nullptr;
}

RwLock::~RwLock() = default;

bool RwLock::wait_in_line(Waiter& w, std::unique_lock<std::mutex>& lock, const CancelToken& token, Deadline deadline) {
  w.pos = queue_.insert(queue_.end(), &w);
  token.wait_until(w.cv, lock, deadline, [&] { return w.granted; });
  // A grant that raced with the cancel or the deadline still counts.
  if (w.granted) return true;
  queue_.erase(w.pos);
  // A writer leaving the head lets the readers behind it in.
  grant_locked();
  return false;
}

base::Result<ReadGuard> RwLock::read(const CancelToken& token, Deadline deadline) {
  if (token.cancelled()) return std::unexpected(cancelled_error());
  std::unique_lock lock(mutex_);
  if (!writer_ && queue_.empty()) {
    ++readers_;
    return ReadGuard(this);
  }
  Waiter w(false);
  if (!wait_in_line(w, lock, token, deadline)) return std::unexpected(wait_error(token));
  return ReadGuard(this);
}

base::Result<WriteGuard> RwLock::write(const CancelToken& token, Deadline deadline) {
  if (token.cancelled()) return std::unexpected(cancelled_error());
  std::unique_lock lock(mutex_);
  if (!writer_ && readers_ == 0 && queue_.empty()) {
    writer_ = true;
    return WriteGuard(this);
  }
  Waiter w(true);
  if (!wait_in_line(w, lock, token, deadline)) return std::unexpected(wait_error(token));
  return WriteGuard(this);
}

std::optional<ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !queue_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void RwLock::unlock_read() {
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked();
}

void RwLock::unlock_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

// Serves the queue from its head: one writer once the lock is free, or the
// run of readers up to the next queued writer.
void RwLock::grant_locked() {
  // With the lock free and reader, reader, writer, reader queued, two passes raise readers_ to 2,
  // then the writer stops the loop and the last reader stays behind it. When both readers have
  // unlocked, the writer gets the lock and writer_ ends the loop.
  while (!queue_.empty() && !writer_) {
    Waiter* w = queue_.front();
    if (w->writer) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    queue_.pop_front();
    w->granted = true;
    // Notified with mutex_ held: the waiter cannot return and destroy this condition variable
    // until the lock is released.
    w->cv.notify_one();
  }
}

std::size_t RwLock::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool RwLock::write_locked() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

std::size_t RwLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qova::rt
