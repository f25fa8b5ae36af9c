#include "platform/rt/cancel.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rt/pool.h"
#include "support/wait_until.h"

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
  // The three waits are inside the token, unseen from here: a moment to enter
  // them (one that enters late finds the cancel and ends at once as well).
  std::this_thread::sleep_for(50ms);
  auto elapsed = time_of([&] {
    token.cancel();
    sleeper.join();
    poller.join();
    waiter.join();
  });
  EXPECT_EQ(woke.load(), 3);
  EXPECT_LT(elapsed, 1s);
}

TEST(CancelToken, CallbacksRunOnceAndUnregisterOnDrop) {
  CancelToken token;
  int a = 0, b = 0;
  auto keep = token.on_cancel([&] { ++a; });
  {
    auto dropped = token.on_cancel([&] { ++b; });
  }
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

TEST(ThreadPool, TheWorkerThatWentIdleLastTakesTheNextTask) {
  // Two workers go idle one after the other; the next tasks run on the
  // later one (its processor and caches are the likeliest to be warm), and
  // the earlier one stays asleep.
  qova::rt::ThreadPool pool("test");
  std::mutex m;
  std::condition_variable cv;
  int released = 0;
  std::thread::id first, second;
  using qova::testing::wait_until;
  for (int i : {1, 2}) {
    pool.submit([&, i] {
      std::unique_lock lock(m);
      (i == 1 ? first : second) = std::this_thread::get_id();
      cv.wait(lock, [&] { return released >= i; });
    });
  }
  // Both tasks run, each on a worker of its own.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return first != std::thread::id() && second != std::thread::id();
  }));
  for (int i : {1, 2}) {
    {
      std::lock_guard lock(m);
      released = i;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return pool.idle_count() == static_cast<std::size_t>(i); }));
  }
  for (int round = 0; round < 3; ++round) {
    std::promise<std::thread::id> ran;
    pool.submit([&] { ran.set_value(std::this_thread::get_id()); });
    auto f = ran.get_future();
    EXPECT_EQ(f.get(), second) << round;
    ASSERT_TRUE(wait_until([&] { return pool.idle_count() == 2; }));
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(pool.thread_count(), 2u);
}

// Runs f on a thread of its own; false when it has not finished in time
// (a deadlock: the stuck thread is left behind). The limit is far above
// what the work takes under the sanitizers on a loaded machine.
template <class F>
bool finishes_within(F f, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

TEST(CancelToken, AWaitThatEndsWhileCancelIsWakingItDoesNotDeadlock) {
  // cancel() runs `first` (which satisfies the waiter) and then the waiter's
  // own wake-up, which needs the mutex the waiter holds while it finishes.
  EXPECT_TRUE(finishes_within(
      [] {
        CancelToken token;
        std::mutex m;
        std::condition_variable cv;
        bool flag = false;
        auto first = token.on_cancel([&] {
          {
            std::lock_guard g(m);
            flag = true;
          }
          cv.notify_all();
        });
        std::atomic<bool> waiting{false};
        std::thread waiter([&] {
          std::unique_lock lock(m);
          waiting = true;
          bool ok = token.wait(cv, lock, [&] {
            if (flag) std::this_thread::sleep_for(30ms);  // hold the mutex a while
            return flag;
          });
          EXPECT_TRUE(ok);
        });
        qova::testing::wait_until([&] { return waiting.load(); });
        { std::lock_guard inside(m); }  // free only once the waiter sleeps on the cv
        token.cancel();
        waiter.join();
      },
      30s));
}

TEST(CancelToken, ParentAndChildCancelledAtOnceDoNotDeadlock) {
  EXPECT_TRUE(finishes_within(
      [] {
        for (int i = 0; i < 2000; ++i) {
          CancelToken parent;
          auto child = parent.child();
          std::atomic<int> go{0};
          std::thread other([&] {
            ++go;
            while (go.load() < 2) {
            }
            parent.cancel();
          });
          ++go;
          while (go.load() < 2) {
          }
          child.cancel();
          other.join();
          EXPECT_TRUE(child.cancelled());
        }
      },
      30s));
}

TEST(CancelToken, ChildrenAreReleasedAndNeverStaysUncancelled) {
  CancelToken parent;
  std::weak_ptr<int> probe;
  {
    auto child = parent.child();
    auto marker = std::make_shared<int>(1);
    probe = marker;
    auto reg = child.on_cancel([m = std::move(marker)] {});
    child.cancel();  // a callback that ran is released with its captures
    EXPECT_TRUE(probe.expired());
    EXPECT_FALSE(parent.cancelled());
  }
  auto grandchild = parent.child().child();
  parent.cancel();
  EXPECT_TRUE(grandchild.cancelled());

  auto never = CancelToken::never();
  never.cancel();
  EXPECT_FALSE(CancelToken::never().cancelled());
  EXPECT_TRUE(never.sleep_for(1ms));
}

}  // namespace
