#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/blocking.h"
#include "platform/rt/service_thread.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using qova::base::Result;

namespace {

TEST(OnBlockingPool, AnswersTheBodysResultOrTheGivenSentence) {
  const auto caller = std::this_thread::get_id();
  auto ok = qova::rt::on_blocking_pool([caller]() -> Result<bool> { return std::this_thread::get_id() != caller; },
                                       "The work failed.");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);  // ran on a pool thread

  auto refused = qova::rt::on_blocking_pool([]() -> Result<int> { return qova::base::fail("NO", "Not today."); },
                                            "The work failed.");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NO");
  EXPECT_EQ(refused.error().message, "Not today.");

  auto threw =
      qova::rt::on_blocking_pool([]() -> Result<int> { throw std::runtime_error("boom"); }, "The work failed.");
  ASSERT_FALSE(threw);
  EXPECT_EQ(threw.error().message, "The work failed.");

  auto odd =
      qova::rt::on_blocking_pool([]() -> Result<void> { throw 7; }, qova::base::Error("IO", "The worker stopped."));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, "IO");
  EXPECT_EQ(odd.error().message, "The worker stopped.");
}

// A shutdown must not wait for a stuck body: a cancel ends the wait with
// the cancel sentence while the body runs on, and a body that answers
// before the cancel is still its answer.
TEST(OnBlockingPool, ACancelEndsTheWaitForAStuckBody) {
  qova::rt::CancelToken stop;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    qova::testing::wait_until([&] { return started->load(); }, 30s);
    stop.cancel();
  });
  auto stuck = qova::rt::on_blocking_pool(
      [started, release, finished]() -> Result<int> {
        started->store(true);
        qova::testing::wait_until([&] { return release->load(); }, 60s);
        finished->store(true);
        return 1;
      },
      qova::base::Error("The work failed."), stop, qova::base::Error("The wait was cancelled."));
  canceller.join();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "The wait was cancelled.");
  EXPECT_FALSE(finished->load());
  release->store(true);
  EXPECT_TRUE(qova::testing::wait_until([&] { return finished->load(); }, 30s));

  qova::rt::CancelToken idle;
  auto quick = qova::rt::on_blocking_pool([]() -> Result<int> { return 5; }, qova::base::Error("The work failed."),
                                          idle, qova::base::Error("The wait was cancelled."));
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 5);
}

TEST(SerialQueue, RunsOneAtATimeInPostingOrder) {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  {
    qova::rt::SerialQueue q;
    for (int i = 0; i < 50; ++i) {
      q.post([&, i] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // a slow task: a second runner would overlap it
        {
          std::lock_guard g(m);
          order.push_back(i);
        }
        --running;
        if (i == 25) throw std::runtime_error("a failing task does not stop the queue");
      });
    }
    q.wait_pending_at_most(10);
    EXPECT_LE(q.pending(), 10u);
    {
      std::lock_guard g(m);
      EXPECT_GE(order.size(), 40u);
    }
  }  // the destructor waits for the rest
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, AnUnstartedTaskWaitsForItsStarterOrForAWait) {
  auto wait_for = [](const std::atomic<int>& v, int want) {
    qova::testing::wait_until([&] { return v.load() == want; });
    return v.load();
  };
  std::atomic<int> ran{0};
  auto q = std::make_unique<qova::rt::SerialQueue>();
  q->post_unstarted([&] { ++ran; });
  q->post_unstarted([&] { ++ran; });
  EXPECT_EQ(q->pending(), 2u);
  std::this_thread::sleep_for(50ms);  // a while in which nothing may run
  EXPECT_EQ(ran.load(), 0) << "no thread was woken for the tasks";
  auto start = q->starter();
  start();
  start();  // a second call finds them running or done
  EXPECT_EQ(wait_for(ran, 2), 2);

  // A wait starts what nobody started instead of waiting for ever.
  q->post_unstarted([&] { ++ran; });
  q->drain();
  EXPECT_EQ(ran.load(), 3);
  q->post_unstarted([&] { ++ran; });
  q.reset();  // the destructor's wait, too
  EXPECT_EQ(ran.load(), 4);
  start();  // the starter outlives its queue
  EXPECT_EQ(ran.load(), 4);
}

TEST(ThreadPool, AForkedChildRunsTasksOnThreadsOfItsOwn) {
  // The parent has blocking-pool workers (idle now) when it forks.
  ASSERT_TRUE(qova::rt::on_blocking_pool([]() -> Result<int> { return 1; }, "x"));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = qova::rt::on_blocking_pool([]() -> Result<int> { return 41 + 1; }, "x");
    qova::rt::SerialQueue q;
    std::atomic<int> ran{0};
    q.post([&] { ++ran; });
    q.drain();
    ::_exit(r && *r == 42 && ran == 1 ? 0 : 1);
  }
  int status = 0;
  // A child that hangs would hold the suite: it gets 30 s.
  if (!qova::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 30s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child's tasks never ran";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ServiceThread, NamedStoppedByItsTokenAndJoined) {
  std::atomic<bool> returned{false};
  std::string seen;
  {
    auto t = qova::rt::ServiceThread::start("a-rather-long-service-name", [&](const qova::rt::CancelToken& stop) {
      seen = thread_name();
      stop.sleep_for(std::chrono::hours(1));
      returned = true;
    });
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->name(), "a-rather-long-s");
    EXPECT_TRUE(t->running());
  }  // the destructor stops and joins
  EXPECT_TRUE(returned);
  EXPECT_EQ(seen, "a-rather-long-s");

  // Stopped from its own thread, it ends by itself.
  auto holder = std::make_shared<qova::rt::ServiceThread>();
  std::atomic<bool> done{false};
  std::mutex m;
  std::unique_lock lock(m);
  auto started = qova::rt::ServiceThread::start("self-stop", [&, holder](const qova::rt::CancelToken& stop) {
    std::lock_guard g(m);  // until the handle is in place
    holder->stop_and_join();
    done = stop.cancelled();
  });
  ASSERT_TRUE(started);
  *holder = std::move(*started);
  lock.unlock();
  EXPECT_TRUE(qova::testing::wait_until([&] { return done.load(); }, 30s));
}

}  // namespace
