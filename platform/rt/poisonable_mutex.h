#pragma once
// A mutex that remembers a failed holder.
//
// A holder fails when an exception escapes while it holds the guard, or
// when it calls Guard::poison() because it left the data half-changed.
// From then on every lock attempt returns an Error carrying the sentence the
// caller chose (lock_or("The session store is unavailable.")), until
// clear_poison(). lock_ignoring_poison() gives a repairer access anyway.
//
// Guards are movable but, like std::mutex itself, must be released on the
// thread that took them; use RwLock for a lock held across threads.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/rt/wait.h"

namespace qova::rt {

template <class T = std::monostate>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : lock_(std::move(o.lock_)), owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        finish();
        lock_ = std::move(o.lock_);
        owner_ = std::exchange(o.owner_, nullptr);
        exceptions_ = o.exceptions_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { finish(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Marks the mutex broken; the guard still holds it until released.
    void poison() {
      if (owner_) owner_->poisoned_.store(true, std::memory_order_release);
    }
    void unlock() { finish(); }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : lock_(owner->mutex_), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guard(PoisonableMutex* owner, std::try_to_lock_t)
        : lock_(owner->mutex_, std::try_to_lock),
          owner_(lock_.owns_lock() ? owner : nullptr),
          exceptions_(std::uncaught_exceptions()) {}
    void finish() {
      if (!owner_) return;
      // Released during unwinding: the section did not finish its work.
      if (std::uncaught_exceptions() > exceptions_) poison();
      lock_.unlock();
      owner_ = nullptr;
    }
    std::unique_lock<std::mutex> lock_;
    PoisonableMutex* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Locks; fails with `sentence` (code kPoisonedCode) once poisoned.
  base::Result<Guard> lock_or(base::Text sentence) {
    Guard g(this);
    if (poisoned_.load(std::memory_order_acquire))
      return std::unexpected(base::Error(kPoisonedCode, std::move(sentence)));
    return g;
  }
  base::Result<Guard> lock() { return lock_or("The lock is poisoned."); }

  // Locks only if that needs no wait: nothing when another holder has it
  // or it is poisoned (lock_or() then gives the wait or the sentence).
  std::optional<Guard> try_lock() {
    Guard g(this, std::try_to_lock);
    if (!g.owns_lock() || poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return g;
  }

  // Locks whether poisoned or not, for code that repairs the value.
  Guard lock_ignoring_poison() { return Guard(this); }

  // Runs f(T&) under the lock and returns its result. An exception from f
  // poisons the mutex, is logged, and comes back as an Error with `sentence`.
  template <class F>
  auto with_or(base::Text sentence, F&& f) -> base::Result<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    auto g = QOVA_TRY(lock_or(sentence));
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(*g);
        return {};
      } else {
        return std::forward<F>(f)(*g);
      }
    } catch (const std::exception& e) {
      g.poison();
      log::error("qova_desktop_app_lib::rt", "guarded section failed: {}", e.what());
    } catch (...) {
      g.poison();
      log::error("qova_desktop_app_lib::rt", "guarded section failed");
    }
    return std::unexpected(base::Error(kPoisonedCode, std::move(sentence)));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace qova::rt
