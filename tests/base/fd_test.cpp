#include "platform/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace qova::base {
namespace {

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
    p.w.reset();
  });
  char buf[8] = {};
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
  ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
  char buf[8] = {};
  EXPECT_EQ(pread_exact(fd, buf, 3, 6), 3);
  EXPECT_EQ(std::string(buf, 3), "678");
  EXPECT_EQ(pread_exact(fd, buf, 8, 8), 2);  // short only at the end
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
  std::fclose(tmp);
}

TEST(Fd, ReadsFailWithErrnoOnABadDescriptor) {
  char buf[4];
  std::string out;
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

}  // namespace
}  // namespace qova::base
