#pragma once
// Blocking work answered as a Result, and a serial queue.
//
//   auto read = on_blocking_pool([&] { return read_file(path); },
//                                "The file could not be read.");
//
// on_blocking_pool() runs a body that returns a base::Result<T> on the
// blocking pool and waits for it on the caller; a body that throws, or a
// task the pool drops unrun, answers `aborted` (a sentence, or a whole
// Error) as its error. The answer
// travels through a one-shot channel.
//
// SerialQueue runs its tasks on the blocking pool one at a time, in posting
// order, with no thread of its own while it is empty.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/error.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/pool.h"

namespace qova::rt {

// Where a failure caught in a blocking body or a serial queue's task is
// also reported, called from inside the catch block so the exception is
// still current (`where` names the kind of task). Null: logged only. Set
// once at start-up by the error-report client, which lives above this
// layer.
using FailureReporter = void (*)(std::string_view where);
void set_failure_reporter(FailureReporter reporter);

namespace detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};
// Logs what a blocking body threw (the caller gets its own sentence).
void log_blocking_failure(const char* what);
}  // namespace detail

// Runs `body` here; a throw is logged and answers `aborted`. For bodies that
// already run on the blocking pool (a Lane::Blocking command row).
template <class F>
auto guarded(F& body, const base::Error& aborted) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::IsResult<R>::value, "the body answers a base::Result");
  try {
    return body();
  } catch (const std::exception& e) {
    detail::log_blocking_failure(e.what());
  } catch (...) {
    detail::log_blocking_failure(nullptr);
  }
  return std::unexpected(aborted);
}

// Like on_blocking_pool(body, aborted) below, but the caller stops waiting when `token` is cancelled and
// answers `cancelled`; the body still runs to its end on the pool, and its
// answer is dropped. For waits that must not hold up a shutdown.
template <class F>
auto on_blocking_pool(F body, base::Error aborted, const CancelToken& token, base::Error cancelled)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(detail::IsResult<R>::value, "the body answers a base::Result");
  auto [tx, rx] = Oneshot<R>::make();
  struct Job {
    typename Oneshot<R>::Sender tx;
    F body;
    base::Error aborted;
  };
  auto job = std::make_shared<Job>(Job{std::move(tx), std::move(body), aborted});
  try {
    spawn_blocking([job]() mutable {
      job->tx.send(guarded(job->body, job->aborted));
      job.reset();
    });
  } catch (...) {
    return std::unexpected(std::move(aborted));
  }
  job.reset();
  auto answer = rx.receive(token);
  if (answer) return std::move(*answer);
  if (token.cancelled()) return std::unexpected(std::move(cancelled));
  return std::unexpected(std::move(aborted));
}

template <class F>
auto on_blocking_pool(F body, base::Error aborted) -> std::invoke_result_t<F&> {
  return on_blocking_pool(std::move(body), aborted, CancelToken::never(), aborted);
}

template <class F>
auto on_blocking_pool(F body, std::string_view aborted) -> std::invoke_result_t<F&> {
  return on_blocking_pool(std::move(body), base::Error(std::string(aborted)));
}

class SerialQueue {
  struct State;

 public:
  explicit SerialQueue(ThreadPool& pool = blocking_pool());
  // Waits for the tasks already posted.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues `task` behind the ones posted before it. Tasks must not throw:
  // one that does is logged and the queue goes on with the next.
  void post(std::function<void()> task);
  // post(), without waking a pool thread for it yet: the task runs once
  // the queue's Starter is called, or as soon as anything waits for the
  // queue (a wait never waits on a task nobody started). For a poster whose
  // own next steps must not be preempted by the task.
  void post_unstarted(std::function<void()> task);
  // Tasks posted and not yet finished (the running one included).
  std::size_t pending() const;
  // Waits until at most `n` tasks are pending.
  void wait_pending_at_most(std::size_t n) const;
  void drain() const { wait_pending_at_most(0); }

  // Starts the tasks posted unstarted. It holds the queue's tasks, not the
  // queue: it may be called after the queue is gone, and more than once.
  class Starter {
   public:
    void operator()() const;

   private:
    friend class SerialQueue;
    Starter(ThreadPool& pool, std::shared_ptr<State> state) : pool_(&pool), state_(std::move(state)) {}
    ThreadPool* pool_;
    std::shared_ptr<State> state_;
  };
  Starter starter() const { return Starter(pool_, state_); }

 private:
  static void start(ThreadPool& pool, const std::shared_ptr<State>& state);
  ThreadPool& pool_;
  std::shared_ptr<State> state_;
};

}  // namespace qova::rt
