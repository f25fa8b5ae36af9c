/*
 * Counts free permits in available_ and passes them to waiters in queue order. Whoever returns
 * permits or leaves the queue runs grant_locked(), which subtracts a waiter's share before waking
 * it, so acquire() builds its Permit after the wait without touching the count again. A Permit
 * remembers its semaphore and count, and gives them back through the private release().
 */
#include "platform/rt/semaphore.h"

#include <condition_variable>

namespace qova::rt {

struct Semaphore::Waiter {
  explicit Waiter(std::size_t count) : n(count) {}
  std::size_t n;
  bool granted = false;
  std::condition_variable cv;
  std::list<Waiter*>::iterator pos;
};

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_), count_(o.count_) {
  o.sem_ = nullptr;
  o.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    count_ = o.count_;
    o.sem_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (sem_ && count_ > 0) sem_->release(count_);
  sem_ = nullptr;
  count_ = 0;
}

void SemaphorePermit::forget() {
  // With sem_ cleared, the destructor's release() has nothing to return.
  sem_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}
Semaphore::~Semaphore() = default;

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  if (n == 0) return Permit();
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return Permit(this, n);
}

base::Result<SemaphorePermit> Semaphore::acquire(const CancelToken& token, Deadline deadline) {
  return acquire(1, token, deadline);
}

base::Result<SemaphorePermit> Semaphore::acquire(std::size_t n, const CancelToken& token, Deadline deadline) {
  // Tested before the zero case, so a cancelled token fails even a request for no permits.
  if (token.cancelled()) return std::unexpected(cancelled_error());
  if (n == 0) return Permit();
  std::unique_lock lock(mutex_);
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return Permit(this, n);
  }
  // A request larger than the semaphore's total also queues here, and holds up those behind it
  // until add_permits() raises the count or it gives up.
  Waiter w(n);
  w.pos = queue_.insert(queue_.end(), &w);
  token.wait_until(w.cv, lock, deadline, [&] { return w.granted; });
  // A grant that raced with the cancel or the deadline still counts.
  if (w.granted) return Permit(this, n);
  queue_.erase(w.pos);
  // Leaving may unblock those behind (a large request at the head).
  grant_locked();
  return std::unexpected(wait_error(token));
}

void Semaphore::add_permits(std::size_t n) { release(n); }

void Semaphore::release(std::size_t n) {
  std::lock_guard lock(mutex_);
  available_ += n;
  grant_locked();
}

void Semaphore::grant_locked() {
  // With 3 available and requests for 2, 2 and 1 queued, the first leaves 1, the second does not
  // fit and the loop stops; the last waits although it would fit.
  while (!queue_.empty() && queue_.front()->n <= available_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    available_ -= w->n;
    w->granted = true;
    w->cv.notify_one();
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace qova::rt
