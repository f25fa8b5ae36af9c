// Call bodies that come in parts: put together whole, grown as the parts
// arrive, and bounded while open.
#include "platform/shell/gtk/parted_bodies.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qova::shell::gtk {
namespace {

// A part's request body handed out in pieces of at most `chunk` bytes.
PartedBodies::Read reader(std::string data, std::size_t chunk = 64 * 1024) {
  return [data = std::move(data), at = std::size_t{0}, chunk](char* into, std::size_t room) mutable {
    const std::size_t n = std::min({room, chunk, data.size() - at});
    std::memcpy(into, data.data() + at, n);
    at += n;
    return n;
  };
}

TEST(PartedBodies, PartsMakeTheWholeBodyAndOnlyTheLastGivesIt) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "json");
    PartedBodies open;
    const std::string a(3 << 20, 'a'), b(3 << 20, 'b'), c = "tail";
    const std::uint64_t total = a.size() + b.size() + c.size();
    auto first = open.take("cmd", raw, "7/0/3", total, reader(a));
    ASSERT_TRUE(first && !*first);
    auto second = open.take("cmd", raw, "7/1/3", total, reader(b));
    ASSERT_TRUE(second && !*second);
    auto last = open.take("cmd", raw, "7/2/3", total, reader(c));
    ASSERT_TRUE(last && *last) << (last ? "" : last.error().message);
    const std::string whole = a + b + c;
    if (raw) {
      const auto& bytes = std::get<std::vector<std::uint8_t>>((*last)->body);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole);
    } else {
      EXPECT_EQ(std::get<std::string>((*last)->body), whole);
    }
    EXPECT_EQ(open.held_bytes(), 0u);
  }
}

// The first part of a body announced at 1 GiB writes only about that
// part's worth, not the whole size.
TEST(PartedBodies, ABufferGrowsAsThePartsArrive) {
  PartedBodies open;
  const std::uint64_t gib = PartedBodies::kMostBody;
  ASSERT_TRUE(open.take("cmd", true, "1/0/128", gib, reader(std::string(8 << 20, 'x'))));
  EXPECT_LE(open.held_bytes(), std::size_t{10} << 20);
  ASSERT_TRUE(open.take("cmd", true, "1/1/128", gib, reader(std::string(8 << 20, 'y'))));
  EXPECT_LE(open.held_bytes(), std::size_t{18} << 20);
  EXPECT_GE(open.held_bytes(), std::size_t{16} << 20);
}

TEST(PartedBodies, OpenBodiesAreBoundedInNumberAndAnnouncedTotal) {
  const std::string too_many = "The page is sending too many large call bodies at once.";
  PartedBodies open;
  const std::uint64_t gib = PartedBodies::kMostBody;
  // Two bodies of 1 GiB fill the total; a third of any size waits.
  ASSERT_TRUE(open.take("cmd", true, "1/0/2", gib, reader("x")));
  ASSERT_TRUE(open.take("cmd", true, "2/0/2", gib, reader("x")));
  auto third = open.take("cmd", true, "3/0/2", 16 << 20, reader("x"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, too_many);
  open.clear();
  // Four small ones at once, not a fifth.
  for (const char* id : {"a", "b", "c", "d"})
    ASSERT_TRUE(open.take("cmd", false, std::string(id) + "/0/2", 2, reader("{")));
  auto fifth = open.take("cmd", false, "e/0/2", 2, reader("{"));
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message, too_many);
  // Above 1 GiB is refused whatever is open.
  PartedBodies other;
  auto big = other.take("cmd", true, "9/0/2", gib + 1, reader("x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "The body of command cmd is too large (more than 1 GiB).");
}

TEST(PartedBodies, PartsThatDoNotFitEndTheUpload) {
  const std::string wrong = "The body of command cmd came in parts that do not fit together.";
  struct Case {
    const char* name;
    const char* second_part;
    std::uint64_t second_total;
    std::string second_data;
  };
  const Case cases[] = {
      {"skipped index", "1/2/3", 9, "bbb"},
      {"other count", "1/1/4", 9, "bbb"},
      {"other total", "1/1/3", 10, "bbb"},
      {"empty part", "1/1/3", 9, ""},
      {"more than announced", "1/1/3", 9, "bbbbbbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartedBodies open;
    ASSERT_TRUE(open.take("cmd", false, "1/0/3", 9, reader("aaa")));
    auto r = open.take("cmd", false, c.second_part, c.second_total, reader(c.second_data));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, wrong);
    EXPECT_EQ(open.held_bytes(), 0u) << "the upload is dropped";
  }
  PartedBodies open;
  ASSERT_TRUE(open.take("cmd", false, "1/0/2", 9, reader("aaa")));
  auto short_last = open.take("cmd", false, "1/1/2", 9, reader("bbb"));
  ASSERT_FALSE(short_last);
  EXPECT_EQ(short_last.error().message, wrong);
  for (const char* bad : {"1/0", "/0/2", "1/0/1", "1/2/2", "x/y/z"}) {
    auto r = open.take("cmd", false, bad, 9, reader("aaa"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, wrong) << bad;
  }
}

constexpr std::size_t kMostWhole = PartedBodies::kMostWholeBody;

template <class Buffer>
std::string text_of(const Buffer& b) {
  return std::string(b.begin(), b.end());
}

TEST(WholeBodies, ABodySentWholeIsReadWhateverItsAnnouncedSize) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t announced;
  };
  const Case cases[] = {
      {"announced exactly", 3 << 20, 3 << 20},
      {"not announced", (3 << 20) + 5, 0},
      // JSON text announces its UTF-16 length, which its UTF-8 bytes pass.
      {"announced short", 300000, 100000},
      {"announced long", 10, 1000},
      {"empty", 0, 0},
      {"the most, announced", kMostWhole, kMostWhole},
      {"the most, not announced", kMostWhole, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, 'x');
    for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 26);
    auto text = read_whole_body<std::string>("cmd", c.announced, reader(data, 100000));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(*text == data);
    auto bytes = read_whole_body<std::vector<std::uint8_t>>("cmd", c.announced, reader(data, 100000));
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(text_of(*bytes) == data);
  }
}

// The page sends larger bodies in parts: one announced above 8 MiB is
// refused before anything is read or set aside for it, and one that turns
// out longer is refused once it passes the most.
TEST(WholeBodies, ABodyAboveEightMiBIsRefused) {
  const std::string too_large = "The body of command cmd is too large to be sent whole (more than 8 MiB).";
  for (const std::uint64_t announced : {std::uint64_t{kMostWhole} + 1, PartedBodies::kMostBody, ~std::uint64_t{0}}) {
    SCOPED_TRACE(announced);
    bool read = false;
    auto r = read_whole_body<std::vector<std::uint8_t>>("cmd", announced, [&](char*, std::size_t) {
      read = true;
      return std::size_t{0};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, too_large);
    EXPECT_FALSE(read);
  }
  for (const std::uint64_t announced : {std::uint64_t{0}, std::uint64_t{16}, std::uint64_t{kMostWhole}}) {
    SCOPED_TRACE(announced);
    auto r = read_whole_body<std::string>("cmd", announced, reader(std::string(kMostWhole + 1, 'x'), 1 << 20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, too_large);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// What the body readers answer in a process whose address space leaves
// only a few MiB free, one line per step.
std::vector<std::string> bodies_without_room() {
  std::vector<std::string> out;
  auto said = [&](const auto& r) { out.push_back(r ? std::string("ok") : r.error().message); };
  PartedBodies open;
  said(open.take("cmd", true, "1/0/2", PartedBodies::kMostBody, reader("x")));
  said(open.take("cmd", false, "2/0/2", 256 << 20, reader("x")));
  said(read_whole_body<std::string>("cmd", kMostWhole, reader("{}")));
  said(read_whole_body<std::vector<std::uint8_t>>("cmd", PartedBodies::kMostBody, reader("16 bytes of body")));
  // Small bodies are still taken.
  said(open.take("cmd", true, "3/0/2", 4, reader("ab")));
  auto last = open.take("cmd", true, "3/1/2", 4, reader("cd"));
  out.push_back(last && *last ? text_of(std::get<std::vector<std::uint8_t>>((*last)->body)) : "no body");
  auto whole = read_whole_body<std::string>("cmd", 2, reader("{}"));
  out.push_back(whole ? *whole : whole.error().message);
  return out;
}

// The descriptor on which a fresh run of this program, started by the test
// below, writes what bodies_without_room answered.
constexpr const char* kNoRoomFd = "QOVA_TEST_BODIES_NO_ROOM_FD";

// In a process of its own, started afresh so that no free memory of other
// tests' bodies lies in its heap: the address space is limited to what is
// mapped and a few MiB.
[[noreturn]] void answer_without_room(int fd) {
  // Blocks of a MiB and more are mapped of their own.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  struct rlimit limit {};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
  std::string lines;
  for (const auto& l : bodies_without_room()) lines += l + "\n";
  const bool sent = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::_exit(sent ? 0 : 4);
}
#endif

TEST(WholeBodies, ABufferThatCannotBeHadIsASentenceAndTheProcessGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory at start, so no address-space limit can be "
                  "set under it; the normal build runs this case";
#else
  if (const char* fd = std::getenv(kNoRoomFd)) answer_without_room(std::atoi(fd));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> env = {std::string(kNoRoomFd) + "=" + std::to_string(fds[1])};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> args = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> vars;
  for (auto& v : env) vars.push_back(v.data());
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclose(&actions, fds[0]);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), vars.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ASSERT_EQ(spawned, 0);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the child ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child exited " << WEXITSTATUS(status);
  EXPECT_EQ(got,
            "There is not enough memory to take the body of command cmd (1073741824 bytes).\n"
            "There is not enough memory to take the body of command cmd (268435456 bytes).\n"
            "There is not enough memory to take the body of command cmd (8388608 bytes).\n"
            "The body of command cmd is too large to be sent whole (more than 8 MiB).\n"
            "ok\n"
            "abcd\n"
            "{}\n");
#endif
}

}  // namespace
}  // namespace qova::shell::gtk
