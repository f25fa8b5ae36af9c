// Status lines: assembly per read, the cap and its suffix, carriage
// returns, the end of a stream, and the forwarder's coalescing.
#include "src/browser_bridge/bridge_log/bridge_log.h"

#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::bridge_log {
namespace {

const std::string kSuffix(kTruncationSuffix);

TEST(StatusLines, EachReadPublishesItsLastFinishedLine) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool end;
    std::optional<std::string> latest;
  } cases[] = {
      {"crlf", {"ready\r\n"}, false, "ready"},
      {"three lines in one read", {"a\nb\nc\n"}, false, "c"},
      {"a line across reads", {"hel", "lo\n"}, false, "hello"},
      {"bare newline", {"\n"}, false, ""},
      {"unfinished until the end keeps its cr", {"tail\r"}, true, "tail\r"},
      {"unfinished and no end", {"tail"}, false, std::nullopt},
      {"exactly the cap", {std::string(kLineCap, 'x') + "\n"}, false, std::string(kLineCap, 'x')},
      {"cap minus one and cr", {std::string(kLineCap - 1, 'x') + "\r\n"}, false, std::string(kLineCap - 1, 'x')},
      {"20000 bytes", {std::string(20000, 'y') + "\n"}, false, std::string(kLineCap, 'y') + kSuffix},
      {"invalid utf-8",
       {"a\xff"
        "b\n"},
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"cut inside a character",
       {std::string(kLineCap - 1, 'z') + "\xC3\xA9\n"},
       false,
       std::string(kLineCap - 1, 'z') + "\xEF\xBF\xBD" + kSuffix},
  };
  // The cap counts the bytes as read, before invalid ones are replaced. In the last case kLineCap
  // - 1 letters and the first byte of a two-byte character fill it; that lone byte becomes U+FFFD,
  // and the suffix follows because the second byte was dropped.
  for (const auto& c : cases) {
    StatusLines lines;
    std::optional<std::string> last;
    for (const auto& r : c.reads) {
      lines.push(r);
      // Asked once per read, so of "a\nb\nc\n" only c is seen. A read that finishes no line gives
      // nothing and leaves last alone.
      if (auto l = lines.take_latest()) last = l;
    }
    if (c.end) {
      // The end publishes a line that never got its newline. A carriage return is taken off only
      // together with a newline, so "tail\r" keeps its own.
      lines.end();
      if (auto l = lines.take_latest()) last = l;
    }
    EXPECT_EQ(last, c.latest) << c.name;
  }
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  Emit emit() {
    // The callback holds this, so the Recorder must outlive the thread that emits through it.
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(event, kEvent);
      lines.push_back(payload.get<std::string>());
    };
  }
};

TEST(StreamStatus, LinesWithinOneRoundGiveOneEventWithTheLaterLine) {
  Recorder rec;
  auto [sender, receiver] = make_channel();
  // Both lines are queued before the forwarder runs, so they fall into one round and the later one
  // replaces the earlier.
  sender.send("from stdout");
  sender.send("from stderr");
  { auto gone = std::move(sender); }  // the channel closes with its last sender
  stream_status(rec.emit(), std::move(receiver));
  EXPECT_EQ(rec.lines, std::vector<std::string>{"from stderr"});
}

TEST(ReadStatus, BothPipesFeedOneChannelAndTheForwarderEndsWithThem) {
  Recorder rec;
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  auto [sender, receiver] = make_channel();
  // Each reader has its own copy of the sender. The original is let go below, so the channel
  // closes when both readers return; if it were kept, joining the forwarder would never finish.
  std::thread r1([fd = out[0], s = sender] { read_status(fd, s); });
  std::thread r2([fd = err[0], s = sender] { read_status(fd, s); });
  { auto gone = std::move(sender); }
  std::thread fw([&, rx = std::move(receiver)]() mutable { stream_status(rec.emit(), std::move(rx)); });
  const std::string big(20000, 'q');
  ASSERT_EQ(::write(out[1], big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(::write(out[1], "\n", 1), 1);
  ::close(out[1]);
  // Joining the first reader puts the long line into the channel before stderr gets anything,
  // which fixes the order of the two lines.
  r1.join();
  ASSERT_EQ(::write(err[1], "last words", 10), 10);  // no newline: published at the end
  ::close(err[1]);
  r2.join();
  fw.join();
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_EQ(rec.lines.back(), "last words");
  const auto cut = std::string(kLineCap, 'q') + kSuffix;
  // One event if both lines fell into the same round, otherwise the cut line comes first.
  EXPECT_TRUE(rec.lines.size() == 1 || rec.lines.front() == cut) << rec.lines.front().size();
}

}  // namespace
}  // namespace qova_desktop_app_lib::bridge_log
