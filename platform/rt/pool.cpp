#include "platform/rt/pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace qova::rt {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

// Idle workers wait each on a signal of their own, kept on a stack: a task
// wakes the worker that went idle last, whose processor is the likeliest to
// be awake still and whose caches are the warmest, and the others stay
// asleep (a shared condition variable wakes the longest-idle one). The
// signal is given after the lock is released, so that the woken worker
// does not wake only to wait for the lock.
struct ThreadPool::Impl {
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };

  std::string prefix;
  std::size_t max_threads = 0;
  mutable std::mutex mutex;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  std::vector<std::shared_ptr<Idle>> idle;  // the last one went idle last
  std::size_t threads = 0;
  std::size_t serial = 0;
  bool stopping = false;

  void worker(std::size_t n) {
    set_thread_name(prefix + "-" + std::to_string(n));
    auto me = std::make_shared<Idle>();
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        me->woken = false;
        idle.push_back(me);
        if (!me->wake.wait_for(lock, std::chrono::seconds(10), [&] { return me->woken; })) {
          // Idle for long enough: not on the stack any more, and gone
          // unless a task came in the meantime.
          std::erase(idle, me);
          if (queue.empty()) break;
        }
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --threads;
    all_done.notify_all();
  }

  // Takes the worker that went idle last off the stack, to be woken once
  // the lock is released; null when none is idle.
  std::shared_ptr<Idle> take_idle() {
    if (idle.empty()) return nullptr;
    auto w = std::move(idle.back());
    idle.pop_back();
    w->woken = true;
    return w;
  }
};

namespace {

// A forked child has none of its parent's workers, only their counts. The
// pools' locks are taken around fork() so that the child starts with each
// pool consistent, and the child forgets the workers and the queued tasks
// (they are the parent's to run), so that its own tasks start threads of
// its own.
struct PoolList {
  std::mutex mutex;
  std::vector<ThreadPool::Impl*> pools;
};
PoolList& pool_list() {
  static auto* list = new PoolList;  // never destroyed: fork may come late
  return *list;
}

void before_fork() {
  auto& l = pool_list();
  l.mutex.lock();
  for (auto* p : l.pools) p->mutex.lock();
}
void after_fork_in_parent() {
  auto& l = pool_list();
  for (auto* p : l.pools) p->mutex.unlock();
  l.mutex.unlock();
}
void after_fork_in_child() {
  auto& l = pool_list();
  for (auto* p : l.pools) {
    p->threads = 0;
    // The parent's tasks and idle workers are left alone, not destroyed:
    // their captures and condition variables belong to the parent's
    // threads.
    new std::deque<std::function<void()>>(std::move(p->queue));
    p->queue.clear();
    new std::vector<std::shared_ptr<ThreadPool::Impl::Idle>>(std::move(p->idle));
    p->idle.clear();
    // Waiters of the parent are gone; a fresh condition variable forgets them.
    new (&p->all_done) std::condition_variable;
    p->mutex.unlock();
  }
  l.mutex.unlock();
}

void track(ThreadPool::Impl* impl) {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  auto& l = pool_list();
  std::lock_guard lock(l.mutex);
  l.pools.push_back(impl);
}
void untrack(ThreadPool::Impl* impl) {
  auto& l = pool_list();
  std::lock_guard lock(l.mutex);
  std::erase(l.pools, impl);
}

}  // namespace

ThreadPool::ThreadPool(std::string name_prefix, std::size_t max_threads) : impl_(new Impl) {
  impl_->prefix = std::move(name_prefix);
  impl_->max_threads = max_threads;
  track(impl_);
}

ThreadPool::~ThreadPool() {
  untrack(impl_);
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    while (auto w = impl_->take_idle()) w->wake.notify_one();
    impl_->all_done.wait(lock, [&] { return impl_->threads == 0; });
  }
  delete impl_;
}

void ThreadPool::submit(std::function<void()> task) {
  std::shared_ptr<Impl::Idle> woken;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(task));
    woken = impl_->take_idle();
    if (!woken && impl_->threads < impl_->max_threads) {
      ++impl_->threads;
      auto n = ++impl_->serial;
      try {
        std::thread([this, n] { impl_->worker(n); }).detach();
      } catch (const std::system_error&) {
        // Out of threads: the task stays queued for a running worker, or
        // for the thread the next submit starts. The count must stay true,
        // or the destructor would wait for a thread that never existed.
        --impl_->threads;
      }
    }
  }
  if (woken) woken->wake.notify_one();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads;
}

std::size_t ThreadPool::idle_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle.size();
}

// The process-wide pools live until exit and are never destroyed, so that
// detached work cannot outlive them.
ThreadPool& async_pool() {
  static auto* pool = new ThreadPool("qova-async");
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("qova-block");
  return *pool;
}

}  // namespace qova::rt
