#include "platform/rt/pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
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

struct ThreadPool::Impl {
  std::string prefix;
  std::size_t max_threads = 0;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_done;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t serial = 0;
  bool stopping = false;

  void worker(std::size_t n) {
    set_thread_name(prefix + "-" + std::to_string(n));
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        ++idle;
        bool woke = work_ready.wait_for(lock, std::chrono::seconds(10), [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woke || (queue.empty() && stopping)) break;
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
    p->idle = 0;
    // The parent's tasks are left alone, not destroyed: their captures
    // belong to the parent's threads.
    new std::deque<std::function<void()>>(std::move(p->queue));
    p->queue.clear();
    // Waiters of the parent are gone; fresh condition variables forget them.
    new (&p->work_ready) std::condition_variable;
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
    impl_->work_ready.notify_all();
    impl_->all_done.wait(lock, [&] { return impl_->threads == 0; });
  }
  delete impl_;
}

void ThreadPool::submit(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(task));
  if (impl_->idle >= impl_->queue.size() || impl_->threads >= impl_->max_threads) {
    impl_->work_ready.notify_one();
    return;
  }
  ++impl_->threads;
  auto n = ++impl_->serial;
  try {
    std::thread([this, n] { impl_->worker(n); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task stays queued for a running worker, or for
    // the thread the next submit starts. The count must stay true, or the
    // destructor would wait for a thread that never existed.
    --impl_->threads;
    impl_->work_ready.notify_one();
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->threads;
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
