/*
 * Follows log events through the whole file log: they are filtered, redacted and formatted into
 * lines, the lines cross a bounded queue, and a writer appends them to qova.log and rotates it by
 * size. Most tests take one stage alone and use real files in temporary directories, with open,
 * write, truncate and rename replaced where an error has to be injected. The drop counter is
 * shared by the whole process, so the test that reads it clears it before and after. The last
 * group runs the writer itself, once through init and otherwise by a direct call that must return
 * by itself.
 */
#include "src/diagnostics/native_log/native_log.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace nl = qova_desktop_app_lib::native_log;
namespace fs = std::filesystem;
using qova::log::Level;
using namespace std::chrono_literals;

namespace {

using qova::testing::TempDir;

using qova::testing::read_file;

// The stream is flushed and closed on return, so a LogFile opened next sees the full size.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The message part of a queued line, after "{time} ".
std::string after_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Takes what is queued at this moment and stops at the first empty result. It suits tests that
// send and receive on one thread; lines from a thread still sending could be missed.
std::vector<std::string> drain(nl::LineReceiver& rx) {
  std::vector<std::string> out;
  while (auto l = rx.try_recv()) out.push_back(*l);
  return out;
}

// The system call hooks keep their defaults; tests that inject errors replace them on the returned
// object before moving it into a LogFile.
nl::LogFileOptions options_for(const fs::path& dir, std::uint64_t limit = nl::kMaxFileBytes) {
  nl::LogFileOptions o;
  o.dir = dir;
  o.limit = limit;
  return o;
}

}  // namespace

// The pattern must match the whole line, so a trailing newline would fail: the newline is added
// later, when the line is written to the file.
TEST(FormatLogLine, IsUtcMillisecondsLevelAndMessage) {
  const auto line = nl::format_log_line("WARN", "disk is slow");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z WARN disk is slow)")))
      << line;
  EXPECT_EQ(after_time(nl::format_log_line("INFO", "Bearer abc")), "INFO Bearer abc");  // no redaction here
}

TEST(Filter, TakesWarningsOfAnyTargetAndInfoOnlyOfOurs) {
  struct Case {
    Level level;
    const char* target;
    bool taken;
  };
  // The row for "qova_desktop" guards the direction of the name match: it is a shorter prefix of
  // our own targets, and must not count as one of them. Debug and trace are refused even for our
  // own targets.
  const Case cases[] = {
      {Level::Warn, "hyper::client", true},
      {Level::Error, "webkit", true},
      {Level::Info, "hyper::client", false},
      {Level::Info, "qova_desktop_app_lib::external_links", true},
      {Level::Info, "qova_desktop_app", true},
      {Level::Info, "qova_desktop", false},
      {Level::Debug, "qova_desktop_app_lib::auth", false},
      {Level::Trace, "qova_desktop_app_lib::auth", false},
      {Level::Debug, "other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nl::enabled(c.level, c.target), c.taken) << c.target;
}

// record_debug removes one outer pair of quotes and leaves inner ones, so "a" and "b" in quotes
// loses just its first and last character. A lone quote is not a pair and stays. record_str keeps
// its value as given, and fields other than "message" leave the message empty.
TEST(MessageVisitor, TakesTheMessageFieldAndUnquotesDebugRenderings) {
  struct Case {
    bool debug;
    const char* field;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {false, "message", "plain \"quoted\"", "plain \"quoted\""},
      {true, "message", "\"word\"", "word"},
      {true, "message", "\"\"", ""},
      {true, "message", "\"", "\""},
      {true, "message", "\"a\" and \"b\"", "a\" and \"b"},
      {true, "message", "42", "42"},
      {false, "other", "ignored", ""},
      {true, "other", "\"ignored\"", ""},
  };
  for (const auto& c : cases) {
    nl::MessageVisitor v;
    if (c.debug)
      v.record_debug(c.field, c.value);
    else
      v.record_str(c.field, c.value);
    EXPECT_EQ(v.message, c.message) << c.value;
  }
  // A second message field replaces the first; the texts are not joined.
  nl::MessageVisitor later;
  later.record_str("message", "first");
  later.record_debug("message", "\"second\"");
  EXPECT_EQ(later.message, "second");
}

// An event must pass the filter and have a non-empty message to become a line, and secrets are
// replaced before it is queued. An Info event of ours with an empty message therefore writes
// nothing.
TEST(FileSubscriber, WritesFilteredRedactedLines) {
  auto [tx, rx] = nl::line_channel(16);
  nl::FileSubscriber sub(tx);
  struct Case {
    Level level;
    const char* target;
    const char* message;
    const char* line;  // after the time; nullptr: nothing written
  };
  const Case cases[] = {
      {Level::Warn, "reqwest::connect", "slow", "WARN slow"},
      {Level::Info, "reqwest::connect", "chatty", nullptr},
      {Level::Info, "qova_desktop_app_lib::external_links", "opened", "INFO opened"},
      {Level::Error, "qova_desktop_app_lib::auth", "refresh failed", "ERROR refresh failed"},
      {Level::Debug, "qova_desktop_app_lib::auth", "details", nullptr},
      {Level::Info, "qova_desktop_app_lib::auth", "", nullptr},
      {Level::Info, "qova_desktop_app_lib::auth", "sent Authorization: Bearer eyJ.x.y",
       "INFO sent Authorization: [redacted]"},
      {Level::Warn, "qova_desktop_app_lib::auth", "key api_ABCDEFGHIJKLMNOP for bob@example.org",
       "WARN key [redacted] for [redacted]"},
  };
  for (const auto& c : cases) {
    // The line is queued before on_event returns, so draining on the same thread finds it.
    // Draining after each row also keeps one row's line from being counted in the next.
    sub.on_event({c.level, c.target, c.message});
    auto lines = drain(rx);
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.message;
    EXPECT_EQ(after_time(lines[0]), c.line);
  }
  // Span ids start at 1 and count up; the events sent above used none of them.
  EXPECT_EQ(sub.new_span(), 1u);
  EXPECT_EQ(sub.new_span(), 2u);
}

// Sending must not wait for room: this one thread fills the queue and nothing drains it meanwhile,
// so a blocking send would hang here.
TEST(SendLine, CountsDropsAndReportsThemBeforeTheNextLine) {
  // The counter outlives each test, so drops left by earlier code would spoil the exact counts
  // below.
  nl::g_dropped.exchange(0);
  auto [tx, rx] = nl::line_channel(nl::kQueueLines);
  // Fills the queue exactly, which also pins kQueueLines at 1024: a smaller queue would count
  // drops here, a larger one would accept the next line.
  for (int i = 0; i < 1024; ++i) nl::send_line(tx, "line " + std::to_string(i));
  EXPECT_EQ(nl::g_dropped.load(), 0u);
  nl::send_line(tx, "one too many");
  EXPECT_EQ(nl::g_dropped.load(), 1u);
  // Still full: the notice cannot be queued either and the count stays.
  nl::send_line(tx, "another");
  EXPECT_EQ(nl::g_dropped.load(), 2u);

  EXPECT_EQ(drain(rx).size(), 1024u);
  // With room again, the notice goes in first and takes the count of 2 with it, then the line
  // itself follows. That is why one send yields two lines and leaves the counter at 0.
  nl::send_line(tx, "after");
  EXPECT_EQ(nl::g_dropped.load(), 0u);
  auto lines = drain(rx);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_time(lines[0]), "WARN native log dropped 2 lines");
  EXPECT_EQ(lines[1], "after");

  // Without a receiver every line counts as dropped.
  { auto gone = std::move(rx); }
  nl::send_line(tx, "nobody listens");
  // Reads the count and clears it in one step, so later tests start from zero.
  EXPECT_EQ(nl::g_dropped.exchange(0), 1u);
}

TEST(LineQueue, ManyProducersOneConsumerLoseNothingThatWasAccepted) {
  // The queue is far smaller than the 20,000 lines offered, so some sends may be refused. The test
  // therefore compares what was received with what was accepted, not with what was offered.
  auto [tx, rx] = nl::line_channel(64);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&, sender = tx, p] {
      for (int i = 0; i < 5000; ++i)
        if (sender.try_send(std::to_string(p) + ":" + std::to_string(i))) accepted++;
    });
  // Gives up the original sender. The producers hold their own copies, and if this one stayed
  // alive the consumer's recv would wait for ever after the last producer ended.
  tx = nl::LineSender();
  int received = 0;
  // The plain counter needs no atomic: only this thread changes it, and the test reads it after
  // the join.
  std::thread consumer([&, r = std::move(rx)]() mutable {
    while (r.recv()) received++;
  });
  for (auto& t : producers) t.join();
  consumer.join();  // ends once every sender is gone and the queue is empty
  EXPECT_EQ(received, accepted.load());
  EXPECT_GT(received, 0);
}

// Renames run from the oldest to the newest, so each target name has just been freed. Moving
// qova.log to .1 first would overwrite the .1 that still had to go to .2. A count of 5 includes
// the current file, which makes .4 the last suffix.
TEST(Rotation, PlanDeletesTheOldestAndShiftsTheRest) {
  const auto plan = nl::plan_rotation("qova.log", 5);
  EXPECT_EQ(plan.remove, "qova.log.4");
  const std::vector<std::pair<std::string, std::string>> renames = {{"qova.log.3", "qova.log.4"},
                                                                    {"qova.log.2", "qova.log.3"},
                                                                    {"qova.log.1", "qova.log.2"},
                                                                    {"qova.log", "qova.log.1"}};
  EXPECT_EQ(plan.renames, renames);
  const auto two = nl::plan_rotation("x", 2);
  EXPECT_EQ(two.remove, "x.1");
  EXPECT_EQ(two.renames, (std::vector<std::pair<std::string, std::string>>{{"x", "x.1"}}));
}

TEST(LogFile, RotatesOnlyWhenTheLimitWouldBePassed) {
  TempDir dir;
  // Starts four bytes below the limit of 4,194,304.
  write_file(dir.path() / "qova.log", std::string(4'194'300, 'a'));
  nl::LogFile file(options_for(dir.path()));
  ASSERT_TRUE(file.open().has_value());
  // open takes over the size of the file it finds; counting from zero would let the file grow far
  // past the limit.
  EXPECT_EQ(file.size(), 4'194'300u);
  file.write_line("xyz");  // 4 bytes with its newline: exactly the limit
  EXPECT_EQ(fs::file_size(dir.path() / "qova.log"), 4'194'304u);
  EXPECT_FALSE(fs::exists(dir.path() / "qova.log.1"));
  // 4,194,304 + 2 bytes would pass the limit, so the full file moves to .1 before the line is
  // written, and the new file holds just "z" and its newline.
  file.write_line("z");
  EXPECT_EQ(fs::file_size(dir.path() / "qova.log.1"), 4'194'304u);
  EXPECT_EQ(read_file(dir.path() / "qova.log"), "z\n");
  EXPECT_EQ(file.size(), 2u);
}

TEST(LogFile, CutsAnOverlongLineAtACharacterBoundary) {
  struct Case {
    std::string unit;
    std::uint64_t expected_size;  // with the newline
  };
  // The newline counts towards the limit, which leaves 4,194,303 bytes for text. Of two-byte
  // characters 2,097,151 fit, making 4,194,302 bytes, and the newline brings the file to
  // 4,194,303.
  const Case cases[] = {
      {"a", 4'194'304},         // 4,194,303 bytes and "\n"
      {"\xC3\xA9", 4'194'303},  // "é": byte 4,194,303 would split one
  };
  for (const auto& c : cases) {
    TempDir dir;
    nl::LogFile file(options_for(dir.path()));
    ASSERT_TRUE(file.open().has_value());
    std::string line;
    while (line.size() < 5u * 1024 * 1024) line += c.unit;
    file.write_line(line);
    EXPECT_EQ(fs::file_size(dir.path() / "qova.log"), c.expected_size);
    // The line is cut before its size is compared with the limit, so it fits the empty file and no
    // rotation leaves an empty generation behind.
    EXPECT_FALSE(fs::exists(dir.path() / "qova.log.1"));
    const auto data = read_file(dir.path() / "qova.log");
    EXPECT_EQ(data.back(), '\n');
    // What was kept must be an unchanged beginning of the line.
    EXPECT_EQ(data.substr(0, data.size() - 1), line.substr(0, data.size() - 1));
  }
  // Four bytes would end inside the second three-byte character, so the cut moves back to byte 3.
  EXPECT_EQ(nl::cut_line("\xE2\x82\xAC\xE2\x82\xAC", 4), "\xE2\x82\xAC");
  EXPECT_EQ(nl::cut_line("short", 10), "short");
}

// Two lines do not fit together under a limit of 10 bytes, so every write after the first rotates.
// Twelve writes leave line-11 in the current file and line-10 to line-7 in .1 to .4; the seven
// older ones have been deleted.
TEST(LogFile, KeepsExactlyFiveGenerationsInOrder) {
  TempDir dir;
  nl::LogFile file(options_for(dir.path(), 10));
  ASSERT_TRUE(file.open().has_value());
  for (int i = 0; i < 12; ++i) file.write_line("line-" + std::to_string(i));  // 7 bytes each: one per file
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before the exact comparison,
  // which would also show a stray extra file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"qova.log", "qova.log.1", "qova.log.2", "qova.log.3", "qova.log.4"}));
  EXPECT_EQ(read_file(dir.path() / "qova.log"), "line-11\n");
  EXPECT_EQ(read_file(dir.path() / "qova.log.1"), "line-10\n");
  EXPECT_EQ(read_file(dir.path() / "qova.log.4"), "line-7\n");
}

TEST(LogFile, ResumesAtTheEndOfAnExistingFile) {
  TempDir dir;
  write_file(dir.path() / "qova.log", std::string(3u * 1024 * 1024, 'o'));
  nl::LogFile file(options_for(dir.path()));
  ASSERT_TRUE(file.open().has_value());
  const std::string chunk(100'000, 'n');
  int written = 0;
  // Ends with the write that causes the first rotation. 3,145,728 + 1,000,010 gives 4,145,738
  // bytes after ten lines, and another 100,001 would pass 4,194,304, so the eleventh line is alone
  // in the new file.
  while (!fs::exists(dir.path() / "qova.log.1")) {
    file.write_line(chunk);
    ++written;
  }
  // 3 MiB + 10 lines of 100,001 bytes fit under 4 MiB; the 11th rotates.
  EXPECT_EQ(written, 11);
  EXPECT_EQ(fs::file_size(dir.path() / "qova.log.1"), 3u * 1024 * 1024 + 10 * 100'001);
  // The old bytes are still at the front: the file was appended to, not overwritten.
  EXPECT_EQ(read_file(dir.path() / "qova.log.1").substr(0, 3), "ooo");
  EXPECT_EQ(fs::file_size(dir.path() / "qova.log"), 100'001u);
}

// When the new file cannot be created after a rotation, only the create is
// tried again with later lines; no generation moves or disappears meanwhile.
TEST(LogFile, FailedCreateAfterRotationIsRetriedWithoutLosingGenerations) {
  TempDir dir;
  // The hook holds this by reference, so the test can let the first opens succeed and switch the
  // failures on later.
  int failures_left = 0;
  auto o = options_for(dir.path(), 10);
  o.open_fn = [&](const char* path, int flags, mode_t mode) -> int {
    // Only opens that may create a file fail; other opens go to the real call and use up none of
    // the failures.
    if ((flags & O_CREAT) && failures_left > 0) {
      --failures_left;
      errno = ENOSPC;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  nl::LogFile file(std::move(o));
  ASSERT_TRUE(file.open().has_value());
  for (int i = 0; i < 5; ++i) file.write_line("gen-" + std::to_string(i));  // 6 bytes: one per file
  // Maps each name to its content, so comparing two snapshots shows a moved, lost or altered
  // generation, not just a changed number of files.
  auto snapshot = [&] {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::directory_iterator(dir.path())) m[e.path().filename()] = read_file(e.path());
    return m;
  };
  const auto before = snapshot();
  // The current file holds gen-4 and .1 to .4 hold gen-3 down to gen-0.
  ASSERT_EQ(before.size(), 5u);

  failures_left = 4;          // the rotation's create and three retries fail
  // The rotation itself is complete by now: gen-0 was deleted and the others moved up one place.
  // Rotating again on every retry would push out one more generation each time.
  file.write_line("lost-a");  // rotates; the create fails
  EXPECT_FALSE(file.has_file());
  const auto after_rotation = snapshot();
  EXPECT_EQ(after_rotation.size(), 4u);  // qova.log moved to .1, none made
  EXPECT_EQ(after_rotation.at("qova.log.1"), "gen-4\n");
  // These three lines use up the remaining failures and are lost. The second is longer than the
  // limit, which must not start a rotation while there is no current file.
  for (const char* l : {"lost-b", "a-much-longer-line-than-the-limit", "lost-c"}) {
    file.write_line(l);
    EXPECT_EQ(snapshot(), after_rotation) << l;
  }
  // No failures are left, so the create succeeds and this line is the first in the new file; the
  // lines lost before it are not written later.
  file.write_line("back");
  EXPECT_TRUE(file.has_file());
  auto now = snapshot();
  EXPECT_EQ(now.at("qova.log"), "back\n");
  EXPECT_EQ(now.at("qova.log.1"), "gen-4\n");
  EXPECT_EQ(now.at("qova.log.2"), "gen-3\n");
  EXPECT_EQ(now.at("qova.log.4"), "gen-1\n");
}

// A write that fails part-way leaves nothing of its line behind, so the
// next line is not glued onto a fragment; when the fragment cannot be cut
// off either, the next line begins on a line of its own.
TEST(LogFile, AFailedOrShortWriteLeavesNoTornLine) {
  struct Case {
    const char* name;
    bool truncate_fails;
    const char* expected;
  };
  const Case cases[] = {
      {"cut off", false, "first\nthird\n"},
      {"cut fails", true, "first\nsec\nthird\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // "second\n" goes in two writes: "sec" reaches the disk, then it is full.
    bool fail_next = false, partly = false;
    auto o = options_for(dir.path());
    // Once armed, the hook first takes at most three bytes and reports a short but successful
    // write, then fails the call for the rest. It disarms itself there, so whatever is written
    // next reaches the disk.
    o.write_fn = [&](int fd, const void* data, std::size_t size) -> ssize_t {
      if (!fail_next) return ::write(fd, data, size);
      if (!partly) {
        partly = true;
        return ::write(fd, data, std::min<std::size_t>(size, 3));
      }
      fail_next = false;
      errno = ENOSPC;
      return -1;
    };
    // With a working truncate the file goes back to the 6 bytes of "first" and its newline. When
    // it fails, "sec" stays, and a newline has to come before the next line.
    o.truncate_fn = [&](int fd, off_t length) -> int {
      if (c.truncate_fails) {
        errno = EIO;
        return -1;
      }
      return ::ftruncate(fd, length);
    };
    nl::LogFile file(std::move(o));
    ASSERT_TRUE(file.open().has_value());
    file.write_line("first");
    fail_next = true;
    file.write_line("second");  // "sec", then "ond\n" fails
    file.write_line("third");
    EXPECT_EQ(read_file(dir.path() / "qova.log"), c.expected);
    // The tracked size must match the disk in both cases, 12 bytes after the cut and 16 with the
    // fragment and its extra newline; otherwise later rotations would come at the wrong point.
    EXPECT_EQ(file.size(), fs::file_size(dir.path() / "qova.log"));
  }
}

// A rotation that cannot move the current file away appends to it, and the
// older generations are not shifted away line by line while it fails.
TEST(LogFile, AFailedRotationRenameAppendsToTheCurrentFileAndKeepsTheGenerations) {
  TempDir dir;
  bool refuse = false;
  auto o = options_for(dir.path(), 40);
  // Only moving the current file is refused. The older generations are renamed before it, so their
  // moves succeed and leave .1 empty.
  o.rename_fn = [&](const char* from, const char* to) -> int {
    if (refuse && fs::path(from).filename() == "qova.log") {
      errno = EBUSY;
      return -1;
    }
    return ::rename(from, to);
  };
  nl::LogFile file(std::move(o));
  ASSERT_TRUE(file.open().has_value());
  auto gen = [](int i) { return "gen-" + std::to_string(i) + std::string(24, '.'); };  // 30 bytes: one per file
  for (int i = 0; i < 5; ++i) file.write_line(gen(i));
  refuse = true;
  std::string appended = gen(4) + "\n";
  // kept-a brings the file to 37 bytes and fits. kept-b would make 44, so a rotation starts,
  // deletes gen-0, shifts the rest and then fails on the current file. If each later line tried
  // again, kept-c to kept-e would push out the remaining generations.
  for (const char* l : {"kept-a", "kept-b", "kept-c", "kept-d", "kept-e"}) {
    file.write_line(l);  // kept-b's rotation fails; the next ones wait for another 40 bytes
    appended += std::string(l) + "\n";
  }
  EXPECT_EQ(read_file(dir.path() / "qova.log"), appended) << "appended to the current file";
  EXPECT_FALSE(fs::exists(dir.path() / "qova.log.1"));
  EXPECT_EQ(read_file(dir.path() / "qova.log.2"), gen(3) + "\n");
  EXPECT_EQ(read_file(dir.path() / "qova.log.3"), gen(2) + "\n");
  EXPECT_EQ(read_file(dir.path() / "qova.log.4"), gen(1) + "\n");
  refuse = false;
  // The file has 65 bytes and this line adds 26, far enough past the failed attempt for a new one.
  // It succeeds although .1 is missing, and gen-1 drops off the end.
  file.write_line("fresh-past-the-next-limit");  // the rotation is tried again
  EXPECT_EQ(read_file(dir.path() / "qova.log"), "fresh-past-the-next-limit\n");
  EXPECT_EQ(read_file(dir.path() / "qova.log.1"), appended);
  EXPECT_EQ(read_file(dir.path() / "qova.log.4"), gen(2) + "\n");
}

// The process-wide file log: the facade's writer, the writer thread and g_tx.
TEST(NativeLog, InitWritesTheStartLineThroughTheFacade) {
  TempDir dir;
  const auto log_dir = dir.path() / "nested" / "logs";
  nl::init(log_dir);
  // The sender is in place when init returns, so the lines logged straight after it can be queued.
  ASSERT_NE(nl::g_tx.get(), nullptr);
  qova::log::info("qova_desktop_app_lib::lib", "app start version={}", "0.88.17");
  // If this line got past the filter it would come second in the file, and the check on the second
  // line would fail.
  qova::log::info("hyper", "not ours");
  nl::send_direct("WARN", "direct Bearer abc");  // past the filter and redaction
  const auto path = log_dir / "qova.log";
  std::string text;
  // The lines are written by another thread, so the file is read again until both have arrived.
  qova::testing::wait_until([&] {
    text = read_file(path);
    return std::count(text.begin(), text.end(), '\n') >= 2;
  });
  std::istringstream lines(text);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(
      std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO app start version=0\.88\.17)")))
      << first;
  EXPECT_EQ(after_time(second), "WARN direct Bearer abc");
  // Only the owner's bits are compared; the test makes no demand on those of group and others.
  EXPECT_EQ(fs::status(log_dir).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST(NativeLog, UnwritableDirectoryDisablesTheFileLogWithOneLine) {
  TempDir dir;
  write_file(dir.path() / "file", "not a directory");
  auto [tx, rx] = nl::line_channel(4);
  testing::internal::CaptureStderr();
  // Called on this thread, the worker has to return by itself. Its sender is still alive, so a
  // worker that went on to wait for lines would hang the test.
  nl::worker(dir.path() / "file" / "logs", std::move(rx));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[native-log] cannot open " + (dir.path() / "file" / "logs").string() +
                     ": Not a directory; file log disabled\n");
  // The receiver went away with the worker, so a send is refused at once instead of filling a
  // queue that nobody reads.
  EXPECT_FALSE(tx.try_send("after"));
}

// A FIFO in the log file's place, with nothing reading it, ends the writer
// at once instead of holding it in the open.
TEST(NativeLog, AFifoInPlaceOfTheFileDisablesTheFileLog) {
  TempDir dir;
  // Opening a FIFO for writing normally waits for a reader. A non-blocking open fails with ENXIO
  // instead, which is the error text expected below.
  ASSERT_EQ(::mkfifo((dir.path() / "qova.log").c_str(), 0600), 0);
  auto [tx, rx] = nl::line_channel(4);
  testing::internal::CaptureStderr();
  nl::worker(dir.path(), std::move(rx));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[native-log] cannot open " + dir.path().string() + ": No such device or address; file log disabled\n");
  EXPECT_TRUE(fs::is_fifo(dir.path() / "qova.log"));
}

// A symbolic link in the log file's place, whether put there before the
// start or during a rotation, is never written through: it is kept as
// "qova.log.link", the log goes on in a file of its own that says so, and
// what the link names is untouched (or not made).
TEST(LogFile, ALinkInTheFilesPlaceIsSetAsideNotWrittenThrough) {
  struct Case {
    const char* name;
    bool target_exists;
    bool during_rotation;
  };
  const Case cases[] = {
      {"a link to a file", true, false},
      {"a link to a missing path", false, false},
      {"a link put in place during a rotation", true, true},
  };
  const std::string notice =
      "WARN qova.log was a symbolic link; it was not written through and is kept as qova.log.link";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, outside;
    const auto target = outside.path() / "victim";
    if (c.target_exists) write_file(target, "kept\n");
    const auto log = dir.path() / "qova.log";
    // A rotation between the first two lines, or none.
    auto o = options_for(dir.path(), c.during_rotation ? 10 : nl::kMaxFileBytes);
    if (c.during_rotation) {
      // Puts the link in the gap between moving the old file away and creating the new one.
      // Setting the link aside is itself a rename from qova.log, so without the placed flag the
      // hook would plant another link at once.
      o.rename_fn = [&, placed = false](const char* from, const char* to) mutable {
        const int rc = ::rename(from, to);
        if (rc == 0 && fs::path(from) == log && !placed) {
          fs::create_symlink(target, log);
          placed = true;
        }
        return rc;
      };
    } else {
      fs::create_symlink(target, log);
    }
    nl::LogFile file(std::move(o));
    ASSERT_TRUE(file.open().has_value());
    file.write_line("first");
    if (c.during_rotation) file.write_line("second");  // rotates first
    // For a missing target this shows that opening the log did not create it through the link.
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "kept\n");
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "qova.log.link"));
    EXPECT_EQ(fs::read_symlink(dir.path() / "qova.log.link"), target);
    // Checked before reading, because reading through a link would show the target's content
    // instead of the log's.
    ASSERT_FALSE(fs::is_symlink(log));
    std::istringstream lines(read_file(log));
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // The notice comes before the line that was waiting. In the rotation case it is longer than
    // the limit of 10 bytes by itself, yet "second" must follow it in the same file and not cause
    // another rotation.
    EXPECT_EQ(after_time(first), notice);
    EXPECT_EQ(second, c.during_rotation ? "second" : "first");
  }
}

// A link that cannot be moved aside leaves the file log off, with the
// reason, and nothing is written through it.
TEST(LogFile, ALinkThatCannotBeSetAsideDisablesTheFileLog) {
  TempDir dir, outside;
  const auto target = outside.path() / "victim";
  write_file(target, "kept\n");
  fs::create_symlink(target, dir.path() / "qova.log");
  auto o = options_for(dir.path());
  o.rename_fn = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  nl::LogFile file(std::move(o));
  auto opened = file.open();
  ASSERT_FALSE(opened.has_value());
  // The reported reason is the link found in the file's place (ELOOP), not the EACCES from the
  // attempt to move it.
  EXPECT_EQ(opened.error().message, qova::base::errno_text(ELOOP));
  // After a failed open a line is dropped and does not bring the file back, unlike a failed create
  // during a rotation, which later lines retry.
  file.write_line("line");
  EXPECT_FALSE(file.has_file());
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "qova.log"));
}
