#pragma once
// A FIFO-fair counting semaphore.
//
// Waiters are served strictly in arrival order: a request for many permits
// at the head of the queue is not overtaken by later, smaller requests, and
// try_acquire() does not jump the queue either (it fails while anyone
// waits). A waiter that gives up (cancel or deadline) leaves the queue and
// lets those behind it move up.
//
// Permits are RAII values: movable, released on destruction or release(),
// from any thread. The semaphore must outlive its permits.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"

namespace qova::rt {

class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds nothing
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  // Gives the permits back now; the permit then holds nothing.
  void release();
  // Keeps the permits taken for good: the semaphore's count stays lower.
  void forget();
  std::size_t count() const { return count_; }
  explicit operator bool() const { return count_ > 0; }

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) : sem_(s), count_(n) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  using Permit = SemaphorePermit;

  explicit Semaphore(std::size_t permits);
  ~Semaphore();  // no permit may be outstanding, nobody may be waiting
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes `n` permits at once if that is possible now without overtaking a
  // waiter. n == 0 always succeeds with an empty permit.
  std::optional<Permit> try_acquire(std::size_t n = 1);

  // Waits in line for `n` permits. Fails with kCancelledCode when the token
  // is cancelled first and kTimedOutCode when the deadline passes first.
  base::Result<Permit> acquire(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline);
  base::Result<Permit> acquire(std::size_t n, const CancelToken& token = CancelToken::never(),
                               Deadline deadline = kNoDeadline);

  // Adds permits that no Permit owns (the counterpart of forget()).
  void add_permits(std::size_t n);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class SemaphorePermit;
  struct Waiter;
  void release(std::size_t n);
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<Waiter*> queue_;
};

}  // namespace qova::rt
