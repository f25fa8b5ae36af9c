// The per-window event streams: who gets an event, the lines a page reads,
// a stream replaced or gone, and a page that stops reading for a while.
#include "platform/shell/event_streams.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qova::shell {
namespace {

using Json = nlohmann::ordered_json;

// The reading end as the page has it.
struct Reader {
  int fd = -1;
  explicit Reader(int f) : fd(f) {}
  ~Reader() {
    if (fd >= 0) ::close(fd);
  }
  // Everything readable now ("" when nothing is; "<end>" appended at the
  // end of the stream).
  std::string drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return out;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out + "<end>";
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

TEST(EventStreams, EachEventReachesTheWindowsThatListenToIt) {
  EventStreams streams(nullptr);
  EXPECT_FALSE(streams.listening("level"));
  EXPECT_EQ(streams.deliver("", "level", Json(0.5)), 0u) << "nobody listens";

  auto main = streams.open("main", {"level", "link", "level"});
  auto pill = streams.open("pill", {"level"});
  ASSERT_TRUE(main && pill);
  Reader m(*main), p(*pill);
  EXPECT_EQ(m.drain(), "\n") << "an empty line opens the stream";
  EXPECT_EQ(p.drain(), "\n");
  EXPECT_TRUE(streams.listening("level"));
  EXPECT_FALSE(streams.listening("other"));

  struct Case {
    std::string_view label, event;
    Json payload;
    std::size_t took;
    std::string main, pill;
  };
  const std::vector<Case> cases = {
      {"", "level", Json(0.25), 2, "[\"level\",0.25]\n", "[\"level\",0.25]\n"},
      {"", "link", Json{{"url", "a\nb"}}, 1, "[\"link\",{\"url\":\"a\\nb\"}]\n", ""},
      {"pill", "level", Json(1), 1, "", "[\"level\",1]\n"},
      {"pill", "link", Json(nullptr), 0, "", ""},
      {"", "other", Json(true), 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streams.deliver(c.label, c.event, c.payload), c.took) << c.event;
    EXPECT_EQ(m.drain(), c.main) << c.event;
    EXPECT_EQ(p.drain(), c.pill) << c.event;
  }
}

TEST(EventStreams, AReplacedClosedOrAbandonedStreamGetsNoMore) {
  EventStreams streams(nullptr);
  auto first = streams.open("main", {"a"});
  ASSERT_TRUE(first);
  Reader one(*first);
  auto second = streams.open("main", {"b"});
  ASSERT_TRUE(second);
  Reader two(*second);
  EXPECT_EQ(one.drain(), "\n<end>") << "the page's old stream ends";
  EXPECT_EQ(streams.deliver("", "a", Json(1)), 0u);
  EXPECT_EQ(streams.deliver("", "b", Json(2)), 1u);
  EXPECT_EQ(two.drain(), "\n[\"b\",2]\n");

  streams.close("main");
  EXPECT_EQ(two.drain(), "<end>");
  EXPECT_FALSE(streams.listening("b"));

  // A page that went away without a word: the first write finds out, with
  // no SIGPIPE, and the stream is forgotten.
  auto third = streams.open("main", {"b"});
  ASSERT_TRUE(third);
  ::close(*third);
  EXPECT_EQ(streams.deliver("", "b", Json(3)), 0u);
  EXPECT_FALSE(streams.listening("b"));
}

TEST(EventStreams, LinesAPageHasNoRoomForYetFollowInOrder) {
  std::vector<std::pair<int, EventStreams::Retry>> arranged;
  EventStreams streams([&](int fd, EventStreams::Retry retry) { arranged.emplace_back(fd, std::move(retry)); });
  auto fd = streams.open("main", {"e"});
  ASSERT_TRUE(fd);
  Reader page(*fd);
  ASSERT_EQ(page.drain(), "\n");
  // The page reads nothing while far more than the socket holds is sent.
  const std::string big(4096, 'x');
  constexpr int kLines = 400;
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(streams.deliver("", "e", Json{i, big}), 1u);
  ASSERT_EQ(arranged.size(), 1u) << "one wait for room, however many lines queue up";

  std::string got;
  for (int rounds = 0; rounds < 10000; ++rounds) {
    got += page.drain();
    if (!arranged.back().second()) break;
  }
  got += page.drain();
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "[\"e\"," + Json{i, big}.dump() + "]\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "every line whole and in order";
}

}  // namespace
}  // namespace qova::shell
