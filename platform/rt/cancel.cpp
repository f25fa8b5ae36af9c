#include "platform/rt/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <utility>

namespace qova::rt {

struct CancelRegistration::State {
  std::mutex mutex;
  std::condition_variable idle;
  bool cancelled = false;
  bool immune = false;  // the never() token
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

struct CancelToken::State : CancelRegistration::State {
  // A child's registration with its parent; dropped when the child is
  // cancelled or destroyed, so the parent keeps no entry for dead children.
  CancelRegistration parent_link;
};

namespace {

// Callbacks must not throw: one that does ends the process here rather than
// leaving the token half-cancelled.
void run_callback(std::function<void()>& cb) noexcept { cb(); }

}  // namespace

CancelRegistration::CancelRegistration(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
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

void CancelRegistration::reset(std::unique_lock<std::mutex>& held) {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->callbacks.erase(id_);
  if (state_->running_id == id_ && state_->running_thread != std::this_thread::get_id()) {
    // Lock order is `held` before the token's mutex: drop ours first.
    lock.unlock();
    held.unlock();
    lock.lock();
    state_->idle.wait(lock, [&] { return state_->running_id != id_; });
    lock.unlock();
    held.lock();
  } else {
    lock.unlock();
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::never() {
  static const CancelToken token = [] {
    auto s = std::make_shared<State>();
    s->immune = true;
    return CancelToken(std::move(s));
  }();
  return token;
}

void CancelToken::cancel() const {
  auto& st = *state_;
  if (st.immune) return;
  std::unique_lock lock(st.mutex);
  if (st.cancelled) return;
  st.cancelled = true;
  st.flag.store(true, std::memory_order_release);
  if (st.fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(st.fd, &one, sizeof one);
  }
  CancelRegistration parent = std::move(st.parent_link);
  st.running_thread = std::this_thread::get_id();
  while (!st.callbacks.empty()) {
    auto it = st.callbacks.begin();
    auto id = it->first;
    auto cb = std::move(it->second);
    st.callbacks.erase(it);
    st.running_id = id;
    lock.unlock();
    run_callback(cb);
    cb = nullptr;  // captures are destroyed outside the lock as well
    lock.lock();
    st.running_id = 0;
    st.idle.notify_all();
  }
  lock.unlock();
  parent.reset();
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
  if (state_->immune) return {};
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    run_callback(callback);
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

bool CancelToken::register_unless_cancelled(CancelRegistration& out, std::function<void()> callback) const {
  if (state_->immune) {
    out.reset();
    return true;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return false;
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  out = CancelRegistration(state_, id);
  return true;
}

CancelToken CancelToken::child() const {
  CancelToken c;
  // The parent holds only a weak reference to the child; the child holds
  // the registration, which unregisters when the child goes.
  std::weak_ptr<State> weak = c.state_;
  auto reg = on_cancel([weak] {
    if (auto s = weak.lock()) CancelToken(std::move(s)).cancel();
  });
  std::lock_guard lock(c.state_->mutex);
  if (!c.state_->cancelled) c.state_->parent_link = std::move(reg);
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
