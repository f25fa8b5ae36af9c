/*
 * Runs callbacks one at a time on a single thread, earliest deadline first, from a map guarded by
 * one mutex. The queue, its thread and the Timer handles share the Core, so a handle can still be
 * used after the queue is destroyed. Callbacks run without the lock, which lets them schedule or
 * cancel timers themselves; a slow one delays those after it.
 */
#include "platform/rt/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/rt/pool.h"

namespace qova::rt {

bool sleep_until(Deadline deadline, const CancelToken& token) { return token.sleep_until(deadline); }

bool sleep_for(Clock::duration d, const CancelToken& token) { return token.sleep_until(deadline_after(d)); }

struct Timer::Core {
  using Key = std::pair<Deadline, std::uint64_t>;
  mutable std::mutex mutex;
  std::condition_variable changed;  // queue changed or stopping
  std::condition_variable idle;     // a callback finished
  std::map<Key, std::function<void()>> entries;
  // Breaks ties in the key: timers with equal deadlines run in the order they were scheduled, and
  // no two share an entry.
  std::uint64_t next_seq = 1;
  bool running = false;
  // Meaningful only while running is true; the entry has left the map by then, so cancel() needs
  // this to recognise it.
  Key running_key{};
  std::thread::id thread_id;
  bool stopping = false;

  void run() {
    std::unique_lock lock(mutex);
    thread_id = std::this_thread::get_id();
    for (;;) {
      if (stopping) break;
      if (entries.empty()) {
        changed.wait(lock);
        continue;
      }
      auto it = entries.begin();
      // Copy the deadline: a cancel may erase the entry while we wait.
      const auto deadline = it->first.first;
      if (Clock::now() < deadline) {
        // Each wake-up looks at the head again: if a timer due at 40 is added while waiting for
        // 100, the next pass waits for 40.
        changed.wait_until(lock, deadline);
        continue;
      }
      running = true;
      running_key = it->first;
      auto cb = std::move(it->second);
      entries.erase(it);
      lock.unlock();
      cb();
      // Destroys the captures before running is cleared, so they are gone too when a waiting
      // cancel() returns.
      cb = nullptr;
      lock.lock();
      running = false;
      idle.notify_all();
    }
    // Dropped callbacks are destroyed outside the lock.
    auto dropped = std::move(entries);
    entries.clear();
    lock.unlock();
  }
};

Timer::Timer(Timer&& o) noexcept : core_(std::move(o.core_)), at_(o.at_), seq_(std::exchange(o.seq_, 0)) {}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    cancel();
    core_ = std::move(o.core_);
    at_ = o.at_;
    seq_ = std::exchange(o.seq_, 0);
  }
  return *this;
}

bool Timer::cancel() {
  if (!core_) return false;
  // Empties the handle whatever the outcome, so a second cancel() returns false.
  auto core = std::move(core_);
  Core::Key key{at_, seq_};
  std::function<void()> cb;  // destroyed outside the lock
  std::unique_lock lock(core->mutex);
  auto it = core->entries.find(key);
  if (it != core->entries.end()) {
    cb = std::move(it->second);
    core->entries.erase(it);
    core->changed.notify_all();
    lock.unlock();
    return true;
  }
  // Waits out this timer's callback if it is running now, but not another's. On the timer thread
  // the wait would never end, since the callback would be waiting for itself.
  if (core->thread_id != std::this_thread::get_id())
    core->idle.wait(lock, [&] { return !(core->running && core->running_key == key); });
  return false;
}

void Timer::detach() { core_.reset(); }

bool Timer::pending() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->entries.count({at_, seq_}) > 0;
}

TimerQueue::TimerQueue(std::string thread_name) : core_(std::make_shared<Timer::Core>()) {
  thread_ = std::thread([core = core_, name = std::move(thread_name)] {
    set_thread_name(name);
    core->run();
  });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->changed.notify_all();
  }
  // Joining waits for a callback in progress; entries not yet started are dropped without running.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // destroyed from one of its own callbacks
  else
    thread_.join();
}

Timer TimerQueue::schedule_at(Deadline at, std::function<void()> callback) {
  std::lock_guard lock(core_->mutex);
  auto seq = core_->next_seq++;
  core_->entries.emplace(Timer::Core::Key{at, seq}, std::move(callback));
  core_->changed.notify_all();
  return Timer(core_, at, seq);
}

std::size_t TimerQueue::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

TimerQueue& timer_queue() {
  static auto* queue = new TimerQueue("qova-timer");
  return *queue;
}

}  // namespace qova::rt
