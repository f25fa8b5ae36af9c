#pragma once
// A fair readers-writer lock.
//
// Requests are served in arrival order. Readers share the lock with the
// readers queued right next to them; a queued writer holds back every
// reader that arrives after it, so writers never starve. A waiter that gives
// up (cancel or deadline) leaves the queue and those behind it move up.
//
// Guards are movable values and carry no thread identity: a guard may be
// released on a different thread than the one that took it (handing a
// lock held across a hop to the blocking pool is fine). The lock must
// outlive its guards. The lock is not recursive: a thread that holds it and
// asks again waits for itself.
#include <concepts>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"

namespace qova::rt {

class RwLock;

class ReadGuard {
 public:
  ReadGuard() = default;  // holds nothing
  ReadGuard(ReadGuard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
  ReadGuard& operator=(ReadGuard&& o) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { unlock(); }

  void unlock();
  bool owns_lock() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend class RwLock;
  explicit ReadGuard(RwLock* l) : lock_(l) {}
  RwLock* lock_ = nullptr;
};

class WriteGuard {
 public:
  WriteGuard() = default;  // holds nothing
  WriteGuard(WriteGuard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
  WriteGuard& operator=(WriteGuard&& o) noexcept;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { unlock(); }

  void unlock();
  bool owns_lock() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend class RwLock;
  explicit WriteGuard(RwLock* l) : lock_(l) {}
  RwLock* lock_ = nullptr;
};

class RwLock {
 public:
  using ReadGuard = rt::ReadGuard;
  using WriteGuard = rt::WriteGuard;

  RwLock() = default;
  ~RwLock();  // no guard may be outstanding, nobody may be waiting
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access. Fails with kCancelledCode / kTimedOutCode.
  base::Result<ReadGuard> read(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline);
  // Exclusive access. Fails with kCancelledCode / kTimedOutCode.
  base::Result<WriteGuard> write(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline);

  // Succeed only when the lock can be had now without overtaking a waiter.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t readers() const;
  bool write_locked() const;
  std::size_t waiting() const;

 private:
  friend class rt::ReadGuard;
  friend class rt::WriteGuard;
  struct Waiter;
  void unlock_read();
  void unlock_write();
  void grant_locked();
  bool wait_in_line(Waiter& w, std::unique_lock<std::mutex>& lock, const CancelToken& token, Deadline deadline);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<Waiter*> queue_;
};

// A value behind a fair RwLock, held through a shared handle: copies of the
// handle refer to the same lock and value, and each guard keeps both alive,
// so a guard can be moved to another thread (a blocking-pool job) and
// outlive the code that took it.
template <class T>
class SharedRwLock {
  struct Shared {
    template <class... Args>
    explicit Shared(Args&&... args) : value(std::forward<Args>(args)...) {}
    RwLock lock;
    T value;
  };

 public:
  class ReadRef {
   public:
    ReadRef(ReadRef&&) noexcept = default;
    ReadRef& operator=(ReadRef&& o) noexcept {
      if (this != &o) {
        guard_ = std::move(o.guard_);  // releases ours first
        s_ = std::move(o.s_);
      }
      return *this;
    }
    const T& operator*() const { return s_->value; }
    const T* operator->() const { return &s_->value; }
    void unlock() {
      guard_.unlock();
      s_.reset();
    }
    bool owns_lock() const { return guard_.owns_lock(); }

   private:
    friend class SharedRwLock;
    ReadRef(std::shared_ptr<Shared> s, ReadGuard g) : s_(std::move(s)), guard_(std::move(g)) {}
    std::shared_ptr<Shared> s_;  // declared first: outlives the guard
    ReadGuard guard_;
  };

  class WriteRef {
   public:
    WriteRef(WriteRef&&) noexcept = default;
    WriteRef& operator=(WriteRef&& o) noexcept {
      if (this != &o) {
        guard_ = std::move(o.guard_);
        s_ = std::move(o.s_);
      }
      return *this;
    }
    T& operator*() const { return s_->value; }
    T* operator->() const { return &s_->value; }
    void unlock() {
      guard_.unlock();
      s_.reset();
    }
    bool owns_lock() const { return guard_.owns_lock(); }

   private:
    friend class SharedRwLock;
    WriteRef(std::shared_ptr<Shared> s, WriteGuard g) : s_(std::move(s)), guard_(std::move(g)) {}
    std::shared_ptr<Shared> s_;
    WriteGuard guard_;
  };

  template <class... Args>
  explicit SharedRwLock(std::in_place_t, Args&&... args) : s_(std::make_shared<Shared>(std::forward<Args>(args)...)) {}
  SharedRwLock() requires std::default_initializable<T> : s_(std::make_shared<Shared>()) {}
  explicit SharedRwLock(T value) : s_(std::make_shared<Shared>(std::move(value))) {}

  base::Result<ReadRef> read(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline) const {
    auto g = QOVA_TRY(s_->lock.read(token, deadline));
    return ReadRef(s_, std::move(g));
  }
  base::Result<WriteRef> write(const CancelToken& token = CancelToken::never(), Deadline deadline = kNoDeadline) const {
    auto g = QOVA_TRY(s_->lock.write(token, deadline));
    return WriteRef(s_, std::move(g));
  }
  std::optional<ReadRef> try_read() const {
    auto g = s_->lock.try_read();
    if (!g) return std::nullopt;
    return ReadRef(s_, std::move(*g));
  }
  std::optional<WriteRef> try_write() const {
    auto g = s_->lock.try_write();
    if (!g) return std::nullopt;
    return WriteRef(s_, std::move(*g));
  }
  // The lock itself, for its counters.
  const RwLock& lock() const { return s_->lock; }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace qova::rt
