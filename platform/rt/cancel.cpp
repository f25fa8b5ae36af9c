#include "platform/rt/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace qova::rt {

struct CancelRegistration::State {
  std::mutex mutex;
  std::condition_variable idle;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running_id = 0;  // callback being run by cancel(), 0 if none
  std::thread::id running_thread;
  std::atomic<bool> flag{false};
  int fd = -1;
  std::once_flag fd_once;

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

struct CancelToken::State : CancelRegistration::State {};

CancelRegistration::CancelRegistration(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->callbacks.erase(id_);
  // Wait while cancel() runs this very callback on another thread.
  if (state_->running_id == id_ && state_->running_thread != std::this_thread::get_id()) {
    state_->idle.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::never() {
  static const CancelToken token;
  return token;
}

void CancelToken::cancel() const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->flag.store(true, std::memory_order_release);
  if (state_->fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->fd, &one, sizeof one);
  }
  state_->running_thread = std::this_thread::get_id();
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto id = it->first;
    auto cb = std::move(it->second);
    state_->callbacks.erase(it);
    state_->running_id = id;
    lock.unlock();
    cb();
    lock.lock();
    state_->running_id = 0;
    state_->idle.notify_all();
  }
}

bool CancelToken::cancelled() const { return state_->flag.load(std::memory_order_acquire); }

int CancelToken::event_fd() const {
  std::call_once(state_->fd_once, [this] {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lock(state_->mutex);
    state_->fd = fd;
    if (state_->cancelled && fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  });
  return state_->fd;
}

CancelRegistration CancelToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    callback();
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

bool CancelToken::register_unless_cancelled(CancelRegistration& out,
                                            std::function<void()> callback) const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return false;
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  out = CancelRegistration(state_, id);
  return true;
}

CancelToken CancelToken::child() const {
  CancelToken c;
  // The child keeps itself registered with the parent for the parent's life;
  // the parent holds only a weak reference to the child.
  std::weak_ptr<State> weak = c.state_;
  auto reg = on_cancel([weak] {
    if (auto s = weak.lock()) CancelToken(std::shared_ptr<State>(s)).cancel();
  });
  // Keep the registration alive as long as the child lives.
  struct Holder {
    CancelRegistration reg;
  };
  auto holder = std::make_shared<Holder>(Holder{std::move(reg)});
  std::lock_guard lock(c.state_->mutex);
  // Stored as a never-called callback slot: released when the child dies.
  c.state_->callbacks.emplace(0, [holder] {});
  return c;
}

bool CancelToken::sleep_until(Clock::time_point deadline) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_until(cv, lock, deadline, [this] { return cancelled(); });
  return !cancelled();
}

}  // namespace qova::rt
