#include "platform/rt/cancel.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rt/pool.h"

using namespace std::chrono_literals;
using qova::rt::CancelToken;

namespace {

template <class F>
std::chrono::milliseconds time_of(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST(CancelToken, CancelEndsSleepPollAndConditionWaitPromptly) {
  CancelToken token;
  std::atomic<int> woke{0};
  std::mutex m;
  std::condition_variable cv;

  std::thread sleeper([&] {
    EXPECT_FALSE(token.sleep_for(30s));
    ++woke;
  });
  std::thread poller([&] {
    pollfd p{token.event_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1);
    ++woke;
  });
  std::thread waiter([&] {
    std::unique_lock lock(m);
    EXPECT_FALSE(token.wait(cv, lock, [] { return false; }));
    ++woke;
  });
  std::this_thread::sleep_for(50ms);
  auto elapsed = time_of([&] {
    token.cancel();
    sleeper.join();
    poller.join();
    waiter.join();
  });
  EXPECT_EQ(woke.load(), 3);
  EXPECT_LT(elapsed, 100ms);
}

TEST(CancelToken, CallbacksRunOnceAndUnregisterOnDrop) {
  CancelToken token;
  int a = 0, b = 0;
  auto keep = token.on_cancel([&] { ++a; });
  { auto dropped = token.on_cancel([&] { ++b; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  auto r = token.on_cancel([&] { ++late; });  // already cancelled: runs now
  EXPECT_EQ(late, 1);
  pollfd p{token.event_fd(), POLLIN, 0};  // made after cancel: still readable
  EXPECT_EQ(::poll(&p, 1, 0), 1);
}

TEST(CancelToken, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  auto child = parent.child();
  auto other = parent.child();
  other.cancel();
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(child.cancelled());
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
}

TEST(ThreadPool, GrowsSoBlockingTasksNeverStarveIt) {
  qova::rt::ThreadPool pool("test");
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  constexpr int kTasks = 32;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // Every task waits for all the others: only a pool that runs them all
      // at once gets through.
      cv.wait_for(lock, 10s, [&] { return arrived == kTasks; });
    });
  }
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == kTasks; }));
}

}  // namespace
