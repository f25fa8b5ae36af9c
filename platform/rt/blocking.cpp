#include "platform/rt/blocking.h"

#include <atomic>

#include "platform/base/log.h"

namespace qova::rt {
namespace {
constexpr std::string_view kLog = "qova::rt";

std::atomic<FailureReporter> g_reporter{nullptr};
}  // namespace

void set_failure_reporter(FailureReporter reporter) { g_reporter.store(reporter); }

void detail::log_blocking_failure(const char* what) {
  if (what)
    log::error(kLog, "a blocking task failed: {}", what);
  else
    log::error(kLog, "a blocking task failed");
  if (auto report = g_reporter.load()) report("blocking_task");
}

struct SerialQueue::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<std::function<void()>> tasks;
  std::size_t pending = 0;
  bool draining = false;  // a pool task is working through `tasks`
};

SerialQueue::SerialQueue(ThreadPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() { drain(); }

void SerialQueue::post(std::function<void()> task) {
  post_unstarted(std::move(task));
  start(pool_, state_);
}

void SerialQueue::post_unstarted(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  ++state_->pending;
}

void SerialQueue::Starter::operator()() const { start(*pool_, state_); }

void SerialQueue::start(ThreadPool& pool, const std::shared_ptr<State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->draining || state->tasks.empty()) return;
    state->draining = true;
  }
  // The runner holds the state, so tasks still run (and are counted off)
  // if the queue's owner is being destroyed on another thread.
  auto run = [s = state] {
    std::unique_lock lock(s->mutex);
    while (!s->tasks.empty()) {
      auto next = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      try {
        next();
      } catch (const std::exception& e) {
        detail::log_blocking_failure(e.what());
      } catch (...) {
        detail::log_blocking_failure(nullptr);
      }
      next = nullptr;
      lock.lock();
      --s->pending;
      s->changed.notify_all();
    }
    s->draining = false;
    s->changed.notify_all();
  };
  try {
    pool.submit(run);
  } catch (...) {
    // Without a pool thread the tasks run here: order still holds, since
    // nothing else is draining.
    run();
  }
}

std::size_t SerialQueue::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

void SerialQueue::wait_pending_at_most(std::size_t n) const {
  start(pool_, state_);
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->pending <= n; });
}

}  // namespace qova::rt
