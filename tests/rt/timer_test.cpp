/*
 * Checks that sleeps, descriptor waits and queued timers end on time, on cancel or on readiness,
 * using real clocks and socket pairs. CancelLater cancels a token from a second thread, and the
 * tests measure from its planned moment to show that the wait was cut short. Lower time bounds are
 * exact, because a wait may not end early, while upper bounds are generous to allow for a busy
 * machine.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/fd_wait.h"
#include "platform/rt/timer.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using qova::rt::CancelToken;
using qova::rt::deadline_after;
using qova::rt::WaitStatus;

namespace {

using Clock = std::chrono::steady_clock;

// Cancels `token` after `delay` on a thread of its own.
struct CancelLater {
  // at is declared before thread and so is set before the new thread reads it through this. The
  // object must therefore stay where it was built. The token is taken by copy, and cancelling the
  // copy must reach waits on the caller's token.
  CancelLater(CancelToken token, std::chrono::milliseconds delay)
      : at(Clock::now() + delay), thread([token, this] {
          std::this_thread::sleep_until(at);
          token.cancel();
        }) {}
  // Joins first, while at still exists for the thread to read.
  ~CancelLater() { thread.join(); }
  Clock::time_point at;
  std::thread thread;
};

struct SocketPair {
  // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

TEST(Sleep, RunsItsCourseOrEndsOnCancel) {
  auto t0 = Clock::now();
  EXPECT_TRUE(qova::rt::sleep_for(30ms));
  EXPECT_GE(Clock::now() - t0, 30ms);

  CancelToken token;
  CancelLater later(token, 30ms);
  // The sleep asks for 30 s, so coming back within 1 s of the planned cancel can only mean it was
  // interrupted.
  EXPECT_FALSE(qova::rt::sleep_for(30s, token));
  EXPECT_LT(Clock::now() - later.at, 1s);

  // A duration too large to add to now means forever, not the past.
  CancelToken forever;
  CancelLater later2(forever, 30ms);
  EXPECT_FALSE(forever.sleep_for(Clock::duration::max()));
  EXPECT_LT(Clock::now() - later2.at, 1s);
}

TEST(Deadline, SaturatesAndRoundsUp) {
  EXPECT_EQ(deadline_after(Clock::duration::max()), qova::rt::kNoDeadline);
  // To poll, -1 means wait without a limit.
  EXPECT_EQ(qova::rt::poll_timeout_ms(qova::rt::kNoDeadline), -1);
  EXPECT_EQ(qova::rt::remaining(Clock::now() - 1s), Clock::duration::zero());
  EXPECT_TRUE(qova::rt::expired(deadline_after(-5s)));
  EXPECT_FALSE(qova::rt::expired(qova::rt::kNoDeadline));
  // At most 1.5 ms remain, which rounds up to 2, or to 1 if over half a millisecond passes first.
  // Rounding down would wake the poll before the deadline.
  int ms = qova::rt::poll_timeout_ms(Clock::now() + 1500us);
  EXPECT_GE(ms, 1);
  EXPECT_LE(ms, 2);
}

TEST(WaitFd, CancelEndsASocketWaitPromptly) {
  SocketPair sp;
  CancelToken token;
  CancelLater later(token, 30ms);
  EXPECT_EQ(qova::rt::wait_readable(sp.fd[0], token), WaitStatus::cancelled);
  EXPECT_LT(Clock::now() - later.at, 1s);
  // A cancelled token wins over a ready socket.
  char c = 'x';
  ASSERT_EQ(::write(sp.fd[1], &c, 1), 1);
  EXPECT_EQ(qova::rt::wait_readable(sp.fd[0], token), WaitStatus::cancelled);
}

TEST(WaitFd, ReadyTimedOutAndHangUp) {
  SocketPair sp;
  CancelToken token;
  auto t0 = Clock::now();
  EXPECT_EQ(qova::rt::wait_readable(sp.fd[0], token, deadline_after(30ms)), WaitStatus::timed_out);
  EXPECT_GE(Clock::now() - t0, 30ms);
  // Nothing has been sent, so the send buffer has room and the wait has no reason to block.
  EXPECT_EQ(qova::rt::wait_writable(sp.fd[0], token, deadline_after(1s)), WaitStatus::ready);

  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);  // later, so the wait is woken rather than finding it ready
    char c = 'x';
    EXPECT_EQ(::write(sp.fd[1], &c, 1), 1);
  });
  EXPECT_EQ(qova::rt::wait_readable(sp.fd[0], token, deadline_after(5s)), WaitStatus::ready);
  writer.join();

  SocketPair closed;
  ::shutdown(closed.fd[1], SHUT_WR);  // end of stream counts as readable
  EXPECT_EQ(qova::rt::wait_readable(closed.fd[0], token, deadline_after(5s)), WaitStatus::ready);
}

TEST(WaitFd, AnyOfSeveralSaysWhichIsReady) {
  SocketPair quiet, busy;
  CancelToken token;
  pollfd fds[2] = {{quiet.fd[0], POLLIN, 0}, {busy.fd[0], POLLIN, 0}};
  EXPECT_EQ(qova::rt::wait_any(fds, token, deadline_after(20ms)), WaitStatus::timed_out);
  char c = 'x';
  ASSERT_EQ(::write(busy.fd[1], &c, 1), 1);
  EXPECT_EQ(qova::rt::wait_any(fds, token, deadline_after(5s)), WaitStatus::ready);
  // The wait goes through the same array again and must fill in revents per entry: nothing for the
  // quiet socket, POLLIN for the busy one.
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);
  CancelLater later(token, 30ms);
  // The busy socket still holds its unread byte, so only the quiet one can keep this wait open
  // until the cancel.
  pollfd none[1] = {{quiet.fd[0], POLLIN, 0}};
  EXPECT_EQ(qova::rt::wait_any(none, token), WaitStatus::cancelled);
  EXPECT_LT(Clock::now() - later.at, 1s);
}

TEST(TimerQueue, RunsCallbacksInDeadlineOrderAndCancelStopsThem) {
  qova::rt::TimerQueue queue("test-timer");
  std::mutex m;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard g(m);
      ran.push_back(n);
    };
  };
  // Scheduled out of deadline order on purpose. The handles are kept in variables because
  // destroying one cancels its callback.
  auto t3 = queue.schedule_after(60ms, record(3));
  auto t1 = queue.schedule_after(20ms, record(1));
  auto t2 = queue.schedule_after(40ms, record(2));
  auto dropped = queue.schedule_after(30ms, record(99));
  EXPECT_TRUE(dropped.pending());
  EXPECT_TRUE(dropped.cancel());
  EXPECT_FALSE(dropped.pending());
  { auto gone = queue.schedule_after(30ms, record(98)); }  // destroyed: cancelled
  queue.schedule_after(45ms, record(4)).detach();          // detached: still runs

  qova::testing::wait_until([&] {
    std::lock_guard g(m);
    return ran.size() >= 4;
  });
  std::lock_guard g(m);
  // The survivors are due at 20, 40, 45 and 60 ms, which gives 1, 2, 4, 3; 98 and 99 were
  // cancelled before their 30 ms.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4, 3}));
  EXPECT_FALSE(t1.cancel());  // already ran
}

TEST(TimerQueue, CancelWaitsForARunningCallback) {
  qova::rt::TimerQueue queue("test-timer");
  std::atomic<bool> started{false}, finished{false};
  auto t = queue.schedule_after(0ms, [&] {
    started = true;
    std::this_thread::sleep_for(50ms);  // a callback that takes a while: the cancel must wait it out
    finished = true;
  });
  // Makes sure the callback is already running, so the cancel comes too late to stop it. It must
  // then answer false, and only after finished has been set.
  ASSERT_TRUE(qova::testing::wait_until([&] { return started.load(); }));
  EXPECT_FALSE(t.cancel());
  EXPECT_TRUE(finished.load());
}

}  // namespace
