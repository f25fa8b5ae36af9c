/*
 * Tests the descriptor helpers on real pipes and files: gathering short reads, stopping at a
 * limit, and carrying on after signals. A second thread usually plays the other end of the pipe,
 * and closing the write end is what lets a reader see the end of the data. For the signal tests,
 * interrupt_while_blocked puts a call to sleep in a thread, interrupts it, and then lets it
 * finish. The handler counts into g_signals, which tells the sender that a signal has arrived.
 */
#include "platform/base/fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/uuid.h"

namespace qova::base {
namespace {

// Owns both ends separately, so a test can close the writer by resetting w while it goes on
// reading from r.
struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
  }
};

// A pipe gives its bytes in the pieces they were written in, so a single
// read would come back short.
TEST(Fd, ReadExactGathersShortReadsAndStopsAtTheEnd) {
  Pipe p;
  std::thread writer([&] {
    for (const char* piece : {"ab", "cde", "f"}) {
      ASSERT_TRUE(write_all(p.w.get(), piece, std::char_traits<char>::length(piece)));
      std::this_thread::yield();
    }
    // Without this the final reads would wait for more bytes instead of reporting the end.
    p.w.reset();
  });
  char buf[8] = {};
  // Four bytes span the first two pieces, "ab" and "cde". The "e" stays in the pipe for the next
  // read.
  EXPECT_EQ(read_exact(p.r.get(), buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  writer.join();
  EXPECT_EQ(read_exact(p.r.get(), buf, sizeof buf), 2);  // the file ended
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(read_exact(p.r.get(), buf, sizeof buf), 0);
}

TEST(Fd, PreadExactReadsAtAnOffsetWithoutMovingThePosition) {
  FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  int fd = ::fileno(tmp);
  ASSERT_TRUE(write_all(fd, "0123456789", 10));
  // Sets a position that is neither the start nor the end, so that a read which moved it would
  // show up below.
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
  char buf[8] = {};
  EXPECT_EQ(pread_exact(fd, buf, 3, 6), 3);
  EXPECT_EQ(std::string(buf, 3), "678");
  // Only bytes 8 and 9 lie beyond offset 8, so 2 of the 8 requested come back.
  EXPECT_EQ(pread_exact(fd, buf, 8, 8), 2);  // short only at the end
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
  std::fclose(tmp);
}

TEST(Fd, ReadsFailWithErrnoOnABadDescriptor) {
  char buf[4];
  std::string out;
  // errno is cleared before each call, as an old EBADF would otherwise satisfy the next check.
  errno = 0;
  EXPECT_EQ(read_exact(-1, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(pread_exact(-1, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(read_to_end(-1, out));
  EXPECT_EQ(errno, EBADF);
}

TEST(Fd, ReadToEndAppendsAllAndRefusesPastTheLimit) {
  const std::string big(40000, 'x');  // more than one read's buffer
  struct Case {
    // The limit counts the whole string, including the "pre" already in it: 3 + 40000 bytes fit a
    // limit of 40003, while 40002 keeps all but the last byte and fails.
    std::size_t limit;
    bool ok;
    std::size_t kept;
  } cases[] = {
      {big.size() + 3, true, big.size() + 3},  // exactly at the limit
      {big.size() + 2, false, big.size() + 2},
      {10, false, 10},
      {2, false, 3},  // already past the limit: nothing more is added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Pipe p;
    std::thread writer([&] {
      ASSERT_TRUE(write_all(p.w.get(), big.data(), big.size()));
      p.w.reset();
    });
    std::string out = "pre";
    errno = 0;
    const bool ok = read_to_end(p.r.get(), out, c.limit);
    // Saved at once, because closing the pipe and joining the thread may change errno.
    const int err = errno;
    p.r.reset();  // lets a writer blocked on a refused read finish
    writer.join();
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(err, EFBIG);
    }
    EXPECT_EQ(out.size(), c.kept);
    EXPECT_EQ(out.substr(0, 3), "pre");
  }
}

void set_nonblocking(int fd, bool on) {
  // Reads the current flags first so that just the one bit changes.
  const int flags = ::fcntl(fd, F_GETFL);
  ASSERT_EQ(::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
}

// The prefix keeps an error from ever matching the data the tests expect, so a failed call shows
// up as a readable mismatch.
std::string errno_name(int e) { return std::string("error: ") + qova::base::errno_text(e); }

TEST(Fd, ReadSomeAndWriteSomeGiveShortCountsAndLeaveEagainToTheCaller) {
  Pipe p;
  set_nonblocking(p.r.get(), true);
  set_nonblocking(p.w.get(), true);
  char buf[16];
  errno = 0;
  EXPECT_EQ(read_some(p.r.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(retryable(errno));
  const std::vector<char> big(4 << 20, 'x');  // more than a pipe holds
  const ssize_t took = write_some(p.w.get(), big.data(), big.size());
  // The pipe takes what it has room for and the call returns that count without trying again. The
  // next write finds the pipe full and gets EAGAIN.
  ASSERT_GT(took, 0);
  EXPECT_LT(static_cast<std::size_t>(took), big.size());
  errno = 0;
  EXPECT_EQ(write_some(p.w.get(), big.data(), big.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(read_some(p.r.get(), buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
  EXPECT_FALSE(retryable(EBADF));
}

// A handler installed without SA_RESTART: a blocking call it interrupts
// fails with EINTR rather than being restarted by the kernel.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

struct InterruptingSignal {
  // The word struct is needed because the function of the same name hides the type. This keeps the
  // former handler for the destructor.
  struct sigaction old {};
  InterruptingSignal() {
    // Zeroed flags leave SA_RESTART off.
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    EXPECT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old, nullptr); }
};

// The state letter of thread `tid` ('S' while it sleeps in a call), or 0
// once it has gone.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  // The second field is the thread's name in parentheses, and it may itself hold a ')'. The last
  // one in the line therefore ends it, and the state letter follows after a space: in "7 (a)b) S
  // 1" that is 'S'.
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Runs `call` on a thread, signals it three times while it sleeps in the
// call, then runs `release` (which lets the call finish) and joins.
void interrupt_while_blocked(const std::function<void()>& call, const std::function<void()>& release) {
  // Installed before the thread starts and restored after the join, so a signal never meets the
  // default action, which would end the process.
  InterruptingSignal handler;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid = ::gettid();
    call();
    done = true;
  });
  // The deadline bounds the polling below, and a call that has already ended stops it too.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto wait_for = [&](const std::function<bool()>& ready) {
    while (!ready() && !done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  wait_for([&] { return tid != 0; });
  for (int i = 0; i < 3 && !done; ++i) {
    wait_for([&] { return thread_state(tid) == 'S'; });
    // Read before the signal is sent. If it were read afterwards, the handler might already have
    // run and the wait below would look for one more signal.
    const int before = g_signals;
    ::pthread_kill(worker.native_handle(), SIGUSR1);
    // Waiting for the handler keeps signals from merging, since a second SIGUSR1 sent while one is
    // pending is not queued.
    wait_for([&] { return g_signals > before; });
  }
  EXPECT_FALSE(done) << "the call ended when it was interrupted";
  // Must come before the join: the call is still asleep and the thread cannot end without it.
  release();
  worker.join();
}

TEST(Fd, InterruptedReadsGoOn) {
  const std::string data = "after the signals";
  struct Case {
    const char* name;
    std::function<std::string(int)> read;
  } cases[] = {
      {"read_some",
       [](int fd) {
         char b[64];
         const ssize_t n = read_some(fd, b, sizeof b);
         return n < 0 ? errno_name(errno) : std::string(b, static_cast<std::size_t>(n));
       }},
      {"read_exact",
       [&](int fd) {
         std::string b(data.size(), '\0');
         const ssize_t n = read_exact(fd, b.data(), b.size());
         return n < 0 ? errno_name(errno) : b.substr(0, static_cast<std::size_t>(n));
       }},
      {"read_to_end",
       [](int fd) {
         std::string out;
         return read_to_end(fd, out) ? out : errno_name(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    std::string got;
    interrupt_while_blocked([&] { got = c.read(p.r.get()); },
                            [&] {
                              // Data alone would satisfy the first two cases, but read_to_end
                              // returns only after the write end is closed.
                              ASSERT_TRUE(write_all(p.w.get(), data.data(), data.size()));
                              p.w.reset();
                            });
    EXPECT_EQ(got, data);
  }
}

TEST(Fd, InterruptedWritesGoOn) {
  const std::string data = "after the signals";
  struct Case {
    const char* name;
    std::function<std::string(int)> write;
  } cases[] = {
      {"write_some",
       [&](int fd) {
         const ssize_t n = write_some(fd, data.data(), data.size());
         return n < 0 ? errno_name(errno) : data.substr(0, static_cast<std::size_t>(n));
       }},
      {"write_all", [&](int fd) { return write_all(fd, data.data(), data.size()) ? data : errno_name(errno); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    // Fill the pipe, so that the next write sleeps until it is read.
    set_nonblocking(p.w.get(), true);
    const std::vector<char> fill(1 << 20, 'f');
    std::size_t filled = 0;
    // Ends when the full pipe answers -1. The sum is kept because the pipe's capacity is not
    // assumed.
    for (ssize_t n; (n = write_some(p.w.get(), fill.data(), fill.size())) > 0;) filled += static_cast<std::size_t>(n);
    // Back to blocking, or the call under test would return EAGAIN instead of going to sleep.
    set_nonblocking(p.w.get(), false);
    std::string wrote;
    interrupt_while_blocked([&] { wrote = c.write(p.w.get()); },
                            [&] {
                              // Takes out exactly the filler, which makes room for the sleeping
                              // write and leaves its bytes alone to be checked afterwards.
                              std::vector<char> drain(filled);
                              EXPECT_EQ(read_exact(p.r.get(), drain.data(), drain.size()),
                                        static_cast<ssize_t>(filled));
                            });
    ASSERT_EQ(wrote, data);  // else nothing more comes to read
    std::string after(data.size(), '\0');
    EXPECT_EQ(read_exact(p.r.get(), after.data(), after.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(after, data);
  }
}

// A signal that comes while getrandom copies a large buffer cuts the copy
// short, or interrupts it before it copied anything.
TEST(Fd, RandomBytesFillTheWholeBufferThroughSignals) {
  InterruptingSignal handler;
  // 48 MiB of zeros take long enough to fill that signals arrive during the copy, and a part left
  // unwritten can be recognised.
  std::vector<unsigned char> buf(48u << 20, 0);
  const pthread_t self = ::pthread_self();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      const int before = g_signals;
      ::pthread_kill(self, SIGUSR1);
      while (g_signals == before) std::this_thread::yield();  // one signal on its way at a time
    }
  });
  const bool ok = try_random_bytes(buf.data(), buf.size());
  const int err = errno;
  stop = true;
  sender.join();
  ASSERT_TRUE(ok) << qova::base::errno_text(err);
  // If filling stopped early, the last MiB would still be 1048576 zeros. Random bytes give about
  // one zero in 256, roughly 4096.
  const auto tail = buf.end() - (1 << 20);
  EXPECT_NE(std::count(tail, buf.end(), 0), 1 << 20) << "the last MiB was never written";
}

TEST(Fd, ReadToEndFillsAByteVectorUpToTheLimit) {
  const std::vector<std::uint8_t> all{0, 1, 2, 0xff};
  for (const std::size_t limit : {all.size(), all.size() - 1}) {
    SCOPED_TRACE(limit);
    Pipe p;
    // The pipe gets 1, 2 and 0xff, while the leading 0 is already in the output. The total is thus
    // 4 bytes: a limit of 4 succeeds, and a limit of 3 keeps {0, 1, 2} and fails.
    ASSERT_TRUE(write_all(p.w.get(), all.data() + 1, all.size() - 1));
    p.w.reset();
    std::vector<std::uint8_t> out{0};
    errno = 0;
    const bool ok = read_to_end(p.r.get(), out, limit);
    EXPECT_EQ(ok, limit == all.size());
    if (!ok) {
      EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(out, std::vector<std::uint8_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit)));
  }
}

}  // namespace
}  // namespace qova::base
