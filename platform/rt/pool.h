#pragma once
// Thread pools. The async pool runs asynchronous command bodies and the
// scheduler; the blocking pool runs file, keychain and child-process work.
// Both grow on demand: a task never waits for a busy thread, so
// blocking-style bodies cannot starve the pool. Idle threads exit after a
// while. Tasks must not throw; an escaping exception ends the process.
// A forked child starts with empty pools of its own.
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>

namespace qova::rt {

// Names the calling thread; Linux keeps at most 15 characters.
void set_thread_name(std::string_view name);

class ThreadPool {
 public:
  // Threads are named "<prefix>-<n>", cut to 15 characters.
  explicit ThreadPool(std::string name_prefix, std::size_t max_threads = 1024);
  ~ThreadPool();  // waits for queued and running tasks
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on the worker that went idle last, or on a new thread when
  // none is idle.
  void submit(std::function<void()> task);
  std::size_t thread_count() const;
  std::size_t idle_count() const;

  struct Impl;

 private:
  Impl* impl_;
};

ThreadPool& async_pool();
ThreadPool& blocking_pool();

inline void spawn(std::function<void()> task) { async_pool().submit(std::move(task)); }
inline void spawn_blocking(std::function<void()> task) { blocking_pool().submit(std::move(task)); }

// Runs f on the blocking pool and waits for its result on the caller.
template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::forward<F>(f));
  auto fut = task.get_future();
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
  spawn_blocking([shared] { (*shared)(); });
  return fut.get();
}

}  // namespace qova::rt
