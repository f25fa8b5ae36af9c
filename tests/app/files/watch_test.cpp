// Folder watches and the existing-match scan: the scan's order and limits
// on real trees, the watch's queue, window and pair limits through a
// scripted watcher, and real inotify watches end to end.
#include "src/files/watch.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/files/existing_match.h"
#include "src/files/search.h"
#include "support.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qova::rt::CancelToken;
using testing::TempDir;
using testing::touch;

// Tests the watch code from the inside out. The paging and matching functions run on temporary
// trees first. A scripted source then feeds timed deliveries through the queue into
// watch_start_with, so the rules for windows and limits can be checked without a real watcher.
// After that watch_start runs in a second thread while the test changes the folder, and the last
// group sends the start and cancel commands against a granted folder. Running watches are kept by
// id in the shared state, so the tests on real folders wait until a watch is registered before
// they change the tree.
constexpr const char* kId = "7f1b0c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";

// The glob result is dereferenced without a check, so the patterns passed here must be valid ones.
NameMatcher matcher(const std::string& pattern) { return NameMatcher(std::move(*glob_regex(pattern))); }

// Turns the three possible results into one string: the error text, "none" when nothing matched,
// or the path relative to the scanned folder.
std::string scan_answer(const fs::path& dir, const std::string& pattern, bool recursive) {
  auto r = scan_existing_match(dir, matcher(pattern), recursive, CancelToken());
  if (!r) return r.error().code + ": " + r.error().message;
  return *r ? (*r)->lexically_relative(dir).native() : "none";
}

// Every page of a folder in one direction: the size of each page and all
// entries in order.
struct AllPages {
  std::vector<std::size_t> sizes;
  std::vector<WatchEntry> entries;
};
AllPages all_pages(const fs::path& dir, bool descending) {
  AllPages out;
  std::optional<std::string> after;
  for (;;) {
    auto page = watch_directory_page(dir, after, descending, nullptr);
    // A failed page is recorded as a test failure, and the pages read so far are returned, so a
    // caller's size check fails as well and does not loop on.
    if (!page) {
      ADD_FAILURE() << page.error().message;
      return out;
    }
    out.sizes.push_back(page->entries.size());
    out.entries.insert(out.entries.end(), page->entries.begin(), page->entries.end());
    if (!page->more) return out;
    // The cursor is the raw name of the last entry, and the next page starts behind it. This
    // relies on a page that announces more having at least one entry.
    after = page->entries.back().raw_name;
  }
}

TEST(ExistingMatch, OrderDepthAndLinks) {
  TempDir t;
  const fs::path d = t.path();
  touch(d / "flat/b.txt");
  touch(d / "flat/a.txt");
  touch(d / "subs/x/one.txt");
  touch(d / "subs/y/two.txt");
  touch(d / "own/z/deep.txt");
  touch(d / "own/top.txt");
  touch(d / "three/a/b/c/found.txt");
  fs::create_directories(d / "outside");
  touch(d / "outside/linked.txt");
  fs::create_directories(d / "links");
  fs::create_symlink(d / "outside", d / "links/dir");
  fs::create_symlink(d / "outside/linked.txt", d / "links/match.lnk");
  // A tree 18 levels deep: files at depth 16 are found, at depth 17 not.
  fs::path deep = d / "deep";
  // The scan starts in deep, so d16 lies sixteen folders below the start and d17 seventeen. The
  // two files differ in nothing but that one level.
  for (int i = 1; i <= 17; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  touch(deep / "at17.txt");
  touch(deep.parent_path() / "at16.txt");

  struct Case {
    std::string dir, pattern;
    bool recursive;
    std::string expected;
  } cases[] = {
      {"flat", "*.txt", true, "flat/a.txt"},
      {"subs", "*.txt", true, "subs/y/two.txt"},  // subdirectories largest first
      {"own", "*.txt", true, "own/top.txt"},      // a directory's own items first
      {"three", "found.txt", true, "three/a/b/c/found.txt"},
      {"three", "found.txt", false, "none"},
      {"links", "*.lnk", true, "links/match.lnk"},  // a link is an item
      {"links", "linked.txt", true, "none"},        // a link to a directory is not entered
      {"deep", "at16.txt", true, "deep/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/at16.txt"},
      {"deep", "at17.txt", true, "none"},
      {"flat", "*.md", true, "none"},
      {"flat", "A.TXT", true, "flat/a.txt"},  // names match without regard to case
  };
  for (const auto& c : cases) {
    std::string got = scan_answer(d / c.dir, c.pattern, c.recursive);
    // The answer is relative to the scanned folder, so the folder is put in front again to compare
    // it with the table; "none" is no path and stays as it is.
    EXPECT_EQ(got == "none" ? got : (c.dir + "/" + got), c.expected) << c.dir << " " << c.pattern;
  }
}

TEST(ExistingMatch, PagesOf200InBothDirections) {
  TempDir t;
  // The numbers are padded to three digits, which makes byte order the same as numeric order.
  for (int i = 0; i < 450; ++i) touch(t / fmt::format("f{:03}", i));
  for (bool descending : {false, true}) {
    auto [sizes, entries] = all_pages(t.path(), descending);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.raw_name);
    // 450 entries make two full pages and a rest of 50. A page size off by one or an entry
    // repeated at a boundary would change these numbers.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    ASSERT_EQ(names.size(), 450u);
    EXPECT_EQ(names.front(), descending ? "f449" : "f000");
    // The order is checked over all pages joined together, so a cursor that skips or repeats at a
    // boundary shows here even when the sizes are right.
    EXPECT_TRUE(
        std::is_sorted(names.begin(), names.end(), [&](auto& a, auto& b) { return descending ? a > b : a < b; }));
  }
  auto missing = watch_directory_page(t / "missing", std::nullopt, false, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not read the directory.");
}

// Names that are not ASCII, not UTF-8, or prefixes of one another follow
// their bytes across page boundaries, and the scan tries them in that order.
TEST(ExistingMatch, PagesAndMatchesFollowTheBytesOfNames) {
  TempDir t;
  const std::string acute = "\xC3\xA9", bad = "\xFF", combined = "e\xCC\x81", replacement = "\xEF\xBF\xBD";
  // As bytes "B" < "Z" < "a" < "ab" < combined < acute < bad, and "a1" < "a10".
  const std::string stems[] = {"a", "B", acute, bad, combined, "Z", "ab"};
  std::vector<std::string> all;
  // Seven stems take turns and the number rises after each round: 0 gives "a0", 7 gives "a1" and
  // 449 gives "B64". No name occurs twice, so 450 files are really created.
  for (int i = 0; i < 450; ++i) all.push_back(stems[i % 7] + std::to_string(i / 7));
  for (const auto& name : all) touch(t.path() / name);
  // std::string compares chars as unsigned bytes, so 0xFF sorts last here even where plain char is
  // signed. This is the order the pages must follow.
  std::sort(all.begin(), all.end());
  for (bool descending : {false, true}) {
    auto [sizes, entries] = all_pages(t.path(), descending);
    std::vector<std::string> names;
    for (const auto& e : entries) {
      EXPECT_EQ(e.path, t.path() / e.raw_name);
      EXPECT_EQ(e.descending, descending);
      names.push_back(e.raw_name);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(names, descending ? std::vector<std::string>(all.rbegin(), all.rend()) : all);
  }
  // "B" and "a" have 65 names and the other stems 64. Before the first name with the acute letter
  // come 65 + 64 + 65 + 64 + 64 = 322 names, so it lies within entries 201 to 400.
  struct Case {
    std::string pattern, expected;
  } cases[] = {
      {"*", "B0"},                     // bytes, not letters regardless of case
      {acute + "*", acute + "0"},      // the first "é" name, on the second page
      {replacement + "3", bad + "3"},  // an invalid byte matches as U+FFFD
      {"e?63", combined + "63"},       // a combining mark is a character of its own
  };
  for (const auto& c : cases) EXPECT_EQ(scan_answer(t.path(), c.pattern, false), c.expected) << c.pattern;
}

TEST(ExistingMatch, UnreadableSubdirectoryDoesNotStopItsSiblings) {
  TempDir t;
  touch(t / "a/found.txt");
  touch(t / "z/locked/inner.txt");
  ::chmod((t / "z").c_str(), 0);
  // As nobody: z (searched first, descending) cannot be read.
  std::string out = testing::run_in_child([&]() -> std::string {
    auto m = glob_regex("*.txt");
    // Calling visit with descending set makes it try z before a. The match in a can only be found
    // if the failure in z is passed over and not returned.
    auto r = first_existing_match::visit(t.path(), 0, true, **m, CancelToken());
    if (!r) return "error " + r.error().message;
    if (!*r) return "no match";
    return **r == t / "a/found.txt" ? "" : "found " + (*r)->native();
  });
  EXPECT_EQ(out, "");
}

TEST(ExistingMatch, CancelEndsTheScan) {
  TempDir t;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j) touch(t / fmt::format("d{}/f{}", i, j));
  CancelToken token;
  // The token is cancelled before the scan begins, so the result does not depend on how fast the
  // tree is read.
  token.cancel();
  auto r = scan_existing_match(t.path(), matcher("nomatch"), true, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "WATCH_CANCELLED");
  EXPECT_EQ(r.error().message, "The file watch was cancelled.");
  // The same cancellation has a different code at this level. The scan above turns it into the
  // watch's own error, so a caller of a watch does not see the general one.
  auto v = first_existing_match::visit(t.path(), 0, true, *matcher("nomatch"), token);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "FILE_COMMAND_CANCELLED");
}

TEST(WatchQueueLimits, HandlerDropsAndFlagsWhatItCannotKeep) {
  WatchQueue q;
  std::atomic<bool> overflow{false};
  std::vector<Path> many;
  // This is one path more than an event may carry. The handler keeps the first 64 and raises the
  // flag, since the loss can only be made good by a rescan.
  for (int i = 0; i < 65; ++i) many.push_back("/w/" + std::to_string(i));
  enqueue_watch_event(q, overflow, WatcherEvent{WatcherKind::Create, many, false});
  // exchange reads the flag and clears it in one step, so the next check starts from false.
  EXPECT_TRUE(overflow.exchange(false));
  auto first = q.pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<WatcherEvent>(*first).paths.size(), 64u);
  EXPECT_EQ(std::get<WatcherEvent>(*first).paths.back(), "/w/63");

  // Exactly 64 paths fit, so the flag must stay down. This and the case above fix the limit from
  // both sides.
  many.resize(64);
  enqueue_watch_event(q, overflow, WatcherEvent{WatcherKind::Create, many, false});
  EXPECT_FALSE(overflow.load());
  // The true in the last field makes the delivery itself ask for a rescan. It raises the flag
  // although nothing was dropped.
  enqueue_watch_event(q, overflow, WatcherEvent{WatcherKind::Other, {}, true});
  EXPECT_TRUE(overflow.exchange(false));
  enqueue_watch_event(q, overflow, WatcherError{"gone"});
  EXPECT_TRUE(overflow.exchange(false));
  EXPECT_EQ(q.size(), 3u);  // the flagged deliveries are still queued

  // Fills the queue up to its capacity and no further, so the flag must still be down after the
  // loop.
  while (q.size() < kWatchQueueCapacity)
    enqueue_watch_event(q, overflow, WatcherEvent{WatcherKind::Modify, {"/w/x"}, false});
  EXPECT_FALSE(overflow.load());
  // This is item 257. It is dropped instead of waiting for room, and the flag is the only trace it
  // leaves.
  enqueue_watch_event(q, overflow, WatcherEvent{WatcherKind::Modify, {"/w/y"}, false});
  EXPECT_TRUE(overflow.load());
  EXPECT_EQ(q.size(), 256u);
  q.close();
  EXPECT_TRUE(q.pop());  // queued items outlive the close
}

// A watcher that delivers scripted items at given times after its first
// wait; afterwards it stays silent (or closes the stream).
class ScriptedSource : public WatchSource {
 public:
  struct Step {
    // Counted from the source's first wait, not from its construction.
    std::chrono::milliseconds at;
    WatcherDelivery delivery;
    std::function<void()> action = {};  // run just before the delivery
  };
  ScriptedSource(std::vector<Step> steps, bool close_at_end)
      : steps_(steps.begin(), steps.end()), close_(close_at_end) {}

  // Plays the script as a watcher would. It sleeps until the next step is due, puts everything due
  // into the queue and answers Fed. Deadline and cancellation are answered as such, so the
  // caller's own time limits stay in force.
  Wake wait(WatchQueue& queue, std::atomic<bool>& overflow, qova::rt::Deadline deadline, const CancelToken& token,
            int extra_fd) override {
    // The clock starts with the first wait, so time spent before it does not use up the script's
    // delays.
    if (!start_) start_ = qova::rt::Clock::now();
    // With an extra descriptor the script stands still. The wait is on that descriptor and the
    // cancel token only, and it answers Extra even when the poll has merely run into the deadline.
    if (extra_fd >= 0) {
      pollfd fds[2] = {{extra_fd, POLLIN, 0}, {token.event_fd(), POLLIN, 0}};
      ::poll(fds, 2, qova::rt::poll_timeout_ms(deadline));
      return token.cancelled() ? Wake::Cancelled : Wake::Extra;
    }
    if (steps_.empty()) {
      if (close_) {
        // Answering Fed after the close sends the caller back to the queue, where it finds the end
        // of the stream.
        queue.close();
        return Wake::Fed;
      }
      return token.sleep_until(deadline) ? Wake::TimedOut : Wake::Cancelled;
    }
    auto when = *start_ + steps_.front().at;
    // A step due after the deadline stays in the script and the wait ends at the deadline. This is
    // how an event can come too late for the window.
    if (when > deadline) return token.sleep_until(deadline) ? Wake::TimedOut : Wake::Cancelled;
    if (!token.sleep_until(when)) return Wake::Cancelled;
    // All steps due by now are delivered in one wake, so several steps at 0 ms reach the queue
    // together, in the order of the script.
    while (!steps_.empty() && *start_ + steps_.front().at <= qova::rt::Clock::now()) {
      // The action comes first so that a change it makes on disk is already there when the
      // delivery leads to a rescan.
      if (steps_.front().action) steps_.front().action();
      enqueue_watch_event(queue, overflow, std::move(steps_.front().delivery));
      steps_.pop_front();
    }
    return Wake::Fed;
  }

 private:
  std::deque<Step> steps_;
  bool close_;
  std::optional<qova::rt::Clock::time_point> start_;
};

struct WatchHarness : testing::Harness {
  WatchHarness() { load(); }
  // Gives an input that passes the parameter checks, so a test changes only the field it is about.
  WatchInput input(std::optional<std::string> pattern = std::nullopt, std::uint64_t timeout = 5) const {
    WatchInput in;
    in.path = tmp().path().native();
    in.watch_id = kId;
    in.thread_id = "thread-1";
    in.pattern = std::move(pattern);
    in.timeout_seconds = timeout;
    return in;
  }
  // Runs a whole watch on the calling thread with the script in place of the real watcher. The
  // root is the harness's temporary folder, which the scans for existing matches read, while the
  // scripted paths such as /w/a need not exist.
  FileResult<Json> scripted(const WatchInput& in, std::vector<ScriptedSource::Step> steps, bool close = false) {
    auto factory = [&](const Path&, bool, std::atomic<bool>&) -> FileResult<std::unique_ptr<WatchSource>> {
      // The steps are copied into each source and not moved, so the factory could be called again
      // with the full script.
      return std::unique_ptr<WatchSource>(new ScriptedSource(steps, close));
    };
    return watch_start_with(state(), tmp().path(), in, CancelToken(), factory);
  }
};

WatcherEvent ev(WatcherKind k, std::vector<Path> paths) { return WatcherEvent{k, std::move(paths), false}; }

std::string outcome(const FileResult<Json>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  // The result is copied first and the sequence number dropped, because it differs from one watch
  // to the next and would spoil the comparison of the text.
  Json j = *r;
  j.erase("sequence");
  return j.dump();
}

TEST(WatchWindow, PairsAreDeduplicatedAndTheWindowIsFixed) {
  WatchHarness h;
  // The event at 0 ms opens the window and gives the answer its kind and path. The second create
  // of /w/a is a repeated pair and is dropped, while its modify is a new pair because the kind
  // differs. The event at 300 ms is in and the one at 800 ms is out, so later events must not push
  // the end of the window back that far.
  auto r = h.scripted(h.input(), {
                                     {0ms, ev(WatcherKind::Create, {"/w/a"})},
                                     {50ms, ev(WatcherKind::Create, {"/w/a", "/w/b"})},
                                     {100ms, ev(WatcherKind::Modify, {"/w/a"})},
                                     {300ms, ev(WatcherKind::Access, {"/w/c"})},
                                     {800ms, ev(WatcherKind::Remove, {"/w/late"})},  // after the window
                                 });
  EXPECT_EQ(outcome(r), R"({"events":[{"kind":"created","path":"/w/a"},{"kind":"created","path":"/w/b"},)"
                        R"({"kind":"modified","path":"/w/a"},{"kind":"accessed","path":"/w/c"}],"kind":"created",)"
                        R"("path":"/w/a","rescanRequired":false,"threadId":"thread-1","watchId":")" +
                            std::string(kId) + R"("})");
}

TEST(WatchWindow, WindowOpensOnlyOnAMatchingEventWithPaths) {
  WatchHarness h;
  auto started = std::chrono::steady_clock::now();
  // The first event has no path and the second no matching one, so neither opens the window. The
  // error raises the overflow flag, and this alone brings the answer.
  auto r = h.scripted(h.input("*.done"), {
                                             {0ms, ev(WatcherKind::Create, {})},
                                             {0ms, ev(WatcherKind::Create, {"/w/x.tmp"})},
                                             {0ms, WatcherError{"hiccup"}},  // an error while waiting: rescan
                                         });
  // The rescan finds nothing in the (empty) directory: overflow, no events.
  EXPECT_EQ(outcome(r), R"({"kind":"overflow","rescanRequired":true,"threadId":"thread-1","watchId":")" +
                            std::string(kId) + R"("})");
  // No "events" above: no window was opened. The answer came well before
  // the watch's 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // An event may mix matching and other paths. Only the matching one is kept, and it also becomes
  // the path of the answer although it came second.
  auto only_match = h.scripted(h.input("*.done"), {{0ms, ev(WatcherKind::Create, {"/w/x.tmp", "/w/y.done"})}});
  ASSERT_TRUE(only_match);
  EXPECT_EQ((*only_match)["path"], "/w/y.done");
  EXPECT_EQ((*only_match)["events"].size(), 1u);
}

TEST(WatchWindow, MorePairsThanAnAnswerHoldsMeansARescan) {
  WatchHarness h;
  std::vector<Path> paths;
  std::vector<ScriptedSource::Step> steps;
  // Each event carries one path of its own, and 129 of them fit into the queue of 256. What
  // overflows is therefore the number of pairs in an answer and not the queue.
  for (int i = 0; i < 129; ++i) steps.push_back({0ms, ev(WatcherKind::Create, {fmt::format("/w/{}.done", i)})});
  // No match on disk: "overflow" with the 128 pairs kept.
  auto r = h.scripted(h.input("*.done"), steps);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["kind"], "overflow");
  EXPECT_EQ((*r)["rescanRequired"], true);
  EXPECT_EQ((*r)["events"].size(), 128u);
  // The rescan found no item, so the answer has no path to name, but the pairs already collected
  // are still passed on.
  EXPECT_FALSE(r->contains("path"));
  // A match that appears after the first scan: the closing rescan answers
  // "existing" with the item and the pairs.
  auto with_file = steps;
  // The file must appear only while the events are coming in. Were it there at the start, the
  // first scan would answer "existing" straight away, without any pairs.
  with_file[5].action = [&] { touch(h.tmp() / "real.done"); };
  auto again = h.scripted(h.input("*.done"), with_file);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["kind"], "existing");
  EXPECT_EQ((*again)["path"], (h.tmp() / "real.done").native());
  EXPECT_EQ((*again)["events"].size(), 128u);
  // The file has to go before the next run, or its first scan would find it.
  fs::remove(h.tmp() / "real.done");
  // 128 distinct pairs exactly: no rescan.
  steps.pop_back();
  auto exact = h.scripted(h.input("*.done"), steps);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["kind"], "created");
  EXPECT_EQ((*exact)["rescanRequired"], false);
  EXPECT_EQ((*exact)["events"].size(), 128u);
}

TEST(WatchWindow, AnEventOfSixtyFivePathsForcesARescan) {
  WatchHarness h;
  std::vector<Path> paths;
  for (int i = 0; i < 65; ++i) paths.push_back(fmt::format("/w/{}", i));
  // There is only one event, so the rescan comes from its path count. The other limits, on queued
  // items and on pairs, are not reached.
  auto r = h.scripted(h.input(), {{0ms, ev(WatcherKind::Create, paths)}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["kind"], "overflow");
  EXPECT_EQ((*r)["rescanRequired"], true);
  EXPECT_EQ((*r)["events"].size(), 64u);  // it opened the window, kept its first 64
}

TEST(WatchWindow, ClosedStreamTimeoutAndSequence) {
  WatchHarness h;
  // The stream ends before anything was collected, so there is nothing to answer with and the
  // watch fails.
  auto closed = h.scripted(h.input(), {}, true);
  EXPECT_EQ(outcome(closed), "WATCH_CLOSED: The native file watch closed unexpectedly.");
  // Closing inside the window ends the window with what was collected.
  auto early = h.scripted(h.input(), {{0ms, ev(WatcherKind::Remove, {"/w/a"})}}, true);
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["kind"], "removed");

  auto before = std::chrono::steady_clock::now();
  // An empty script that stays open leaves only the watch's own limit to end it. The lower bound
  // below shows that it did not give up early.
  auto timed = h.scripted(h.input(std::nullopt, 1), {});
  EXPECT_EQ(outcome(timed), "WATCH_TIMEOUT: The file watch timed out.");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);

  auto s1 = h.scripted(h.input(), {{0ms, ev(WatcherKind::Create, {"/w/a"})}});
  auto s2 = h.scripted(h.input(), {{0ms, ev(WatcherKind::Create, {"/w/a"})}});
  ASSERT_TRUE(s1 && s2);
  // The numbers come from one counter that goes on from watch to watch, so two answers in a row
  // differ by exactly one.
  EXPECT_EQ((*s2)["sequence"].get<std::uint64_t>(), (*s1)["sequence"].get<std::uint64_t>() + 1);
}

TEST(WatchStart, ParametersAreCheckedFirst) {
  WatchHarness h;
  touch(h.tmp() / "file.txt");
  // Each row spoils one field of a valid input, so the expected error can come from that field
  // alone. The row with 255 x and 129 two-byte letters has 255 + 258 = 513 bytes, which shows that
  // the limit of 512 counts bytes and not characters.
  struct Case {
    std::function<void(WatchInput&)> change;
    std::string expected;
  } cases[] = {
      {[](WatchInput& i) { i.watch_id = "not-a-uuid"; }, "INVALID_WATCH_ID: The watch ID is invalid."},
      {[](WatchInput& i) { i.thread_id = ""; }, "INVALID_WATCH: The watch parameters are invalid."},
      {[](WatchInput& i) { i.thread_id = std::string(513, 'x'); }, "INVALID_WATCH: The watch parameters are invalid."},
      {[](WatchInput& i) {
         i.thread_id = std::string(255, 'x');
         for (int k = 0; k < 129; ++k) i.thread_id += "\u00e9";  // 384 characters, 513 bytes
       },
       "INVALID_WATCH: The watch parameters are invalid."},
      {[](WatchInput& i) { i.timeout_seconds = 0; }, "INVALID_WATCH: The watch parameters are invalid."},
      {[](WatchInput& i) { i.timeout_seconds = 3601; }, "INVALID_WATCH: The watch parameters are invalid."},
      {[](WatchInput& i) { i.pattern = ""; }, "INVALID_QUERY: A query of at most 512 characters is required."},
  };
  for (const auto& c : cases) {
    WatchInput in = h.input();
    c.change(in);
    // watch_start is called here without a second thread, which works only because each input is
    // refused before any waiting begins.
    EXPECT_EQ(outcome(watch_start(h.state(), h.tmp().path(), in)), c.expected);
  }
  EXPECT_EQ(outcome(watch_start(h.state(), h.tmp() / "file.txt", h.input())),
            "NOT_A_DIRECTORY: The watch path is not a directory.");
  // The bounds themselves are accepted (and other id forms pass as written).
  WatchInput edge = h.input("*.x");
  // These are the largest values allowed, next to the 513 and 3601 refused above. The scripted
  // source answers at once, so the long limit costs no time.
  edge.thread_id = std::string(512, 'x');
  edge.timeout_seconds = 3600;
  edge.watch_id = "{7F1B0C1E-2A3D-4E5F-8A9B-0C1D2E3F4A5B}";
  auto r = h.scripted(edge, {{0ms, ev(WatcherKind::Create, {"/w/a.x"})}});
  ASSERT_TRUE(r) << r.error().message;
  // The id comes back exactly as it was written, with its braces and capitals, so the caller can
  // match the answer to its request.
  EXPECT_EQ((*r)["watchId"], edge.watch_id);
  // A watch that has answered must leave the registry, or its id would stay taken.
  EXPECT_EQ(h.state().running_watches(), 0u);
}

// ---------------------------------------------------------------- inotify

struct Running {
  // A future from std::async waits in its destructor until the task is done. A test that stops at
  // a failed ASSERT is therefore held up until the watch ends by itself.
  std::future<FileResult<Json>> result;
  // Only looks whether the answer is there and leaves it in place. It is taken with get, which
  // works once.
  bool answered_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
};

Running start_real(AppFilesState& state, const fs::path& dir, WatchInput in) {
  // The state is captured by reference and has to outlive the task. The tests declare the harness
  // before the future, so the future is destroyed first and waits for the task. The folder and the
  // input are copied.
  return Running{std::async(std::launch::async, [&state, dir, in] { return watch_start(state, dir, in); })};
}

void wait_registered(AppFilesState& state, std::size_t n) {
  // Waiting for at least n and then asserting exactly n turns a surplus watch into a failure,
  // where a wait for equality would hang on until its limit.
  qova::testing::wait_until([&] { return state.running_watches() >= n; });
  ASSERT_EQ(state.running_watches(), n);
}

TEST(InotifyWatch, CreatedExistingAndNestedDirectories) {
  WatchHarness h;
  const fs::path dir = h.tmp() / "w";
  fs::create_directories(dir);
  auto w = start_real(h.state(), dir, h.input("*.done", 10));
  wait_registered(h.state(), 1);
  std::this_thread::sleep_for(50ms);  // the scan for an existing match ends first, unseen from here
  // This file does not match the pattern, so it must neither end the wait nor appear as the first
  // event.
  touch(dir / "ignored.txt");
  touch(dir / "job.done");
  // The limit is shorter than the watch's own 10 s, so a timed-out watch cannot pass for an
  // answer.
  ASSERT_TRUE(w.answered_within(5s));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["kind"], "created");
  EXPECT_EQ((*r)["path"], (dir / "job.done").native());
  EXPECT_EQ((*r)["rescanRequired"], false);
  EXPECT_EQ((*r)["events"][0], (Json{{"kind", "created"}, {"path", (dir / "job.done").native()}}));
  EXPECT_EQ(h.state().running_watches(), 0u);

  // A new watch answers "existing" at once.
  auto before = std::chrono::steady_clock::now();
  auto existing = watch_start(h.state(), dir, h.input("*.DONE", 10));
  ASSERT_TRUE(existing);
  EXPECT_EQ((*existing)["kind"], "existing");
  EXPECT_EQ((*existing)["path"], (dir / "job.done").native());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // not the watch's 10 s

  // A directory tree made at once: its content is reported although its
  // watches are added only after the fact.
  auto nested = start_real(h.state(), dir, h.input("*.deep", 10));
  wait_registered(h.state(), 1);
  // The inner folders can be made before the outer one is being watched. An implementation that
  // relied on events alone would miss x.deep, so new folders have to be searched as well.
  fs::create_directories(dir / "a/b/c");
  touch(dir / "a/b/c/x.deep");
  ASSERT_TRUE(nested.answered_within(5s));
  auto n = nested.result.get();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ((*n)["path"], (dir / "a/b/c/x.deep").native());
  EXPECT_EQ((*n)["rescanRequired"], false);

  // Non-recursive: changes below the directory are not seen.
  WatchInput flat = h.input("*.flat", 1);
  flat.recursive = false;
  auto shallow = start_real(h.state(), dir, flat);
  wait_registered(h.state(), 1);
  // The folder a/b exists already, so the only change is a new file two levels down, which a
  // recursive watch would report.
  touch(dir / "a/b/inner.flat");
  auto s = shallow.result.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, "WATCH_TIMEOUT");
}

TEST(InotifyWatch, LinksNeverLeadOutOfTheTree) {
  WatchHarness h;
  const fs::path dir = h.tmp() / "w";
  fs::create_directories(dir / "sub");
  fs::create_directories(h.tmp() / "outside");
  fs::create_symlink(h.tmp() / "outside", dir / "link");
  // The watch must run into its limit, which leaves both files time to be reported if a link were
  // followed.
  auto w = start_real(h.state(), dir, h.input("*.out", 2));
  wait_registered(h.state(), 1);
  std::this_thread::sleep_for(50ms);  // the scan for an existing match ends first, unseen from here
  touch(h.tmp() / "outside/secret.out");
  // A link made after the start does not lead out either.
  fs::create_symlink(h.tmp() / "outside", dir / "sub/later");
  std::this_thread::sleep_for(100ms);  // the watch takes in the new link first, unseen from here
  touch(h.tmp() / "outside/second.out");
  auto r = w.result.get();
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error().code, "WATCH_TIMEOUT");
}

TEST(InotifyWatch, CancelByIdDuplicateIdsAndCancelAll) {
  WatchHarness h;
  const fs::path dir = h.tmp() / "w";
  fs::create_directories(dir);
  auto first = start_real(h.state(), dir, h.input("*.never", 60));
  wait_registered(h.state(), 1);
  // This call returns at once although its input allows 60 s, because the id is checked before the
  // wait begins.
  EXPECT_EQ(outcome(watch_start(h.state(), dir, h.input("*.never", 60))),
            "WATCH_EXISTS: That watch is already active.");
  EXPECT_FALSE(first.answered_within(50ms));  // the running one is untouched

  // The cancel answers by itself and the watch answers through its own future, so both results
  // have to be looked at.
  auto cancelled = h.state().watch_cancel(kId);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), std::string(R"({"cancelled":true,"watchId":")") + kId + R"("})");
  ASSERT_TRUE(first.answered_within(2s));
  EXPECT_EQ(outcome(first.result.get()), "WATCH_CANCELLED: The file watch was cancelled.");
  // The entry is gone once the watch has answered, so a second cancel finds nothing and says so.
  EXPECT_EQ(h.state().watch_cancel(kId).error().code, "WATCH_NOT_FOUND");

  // The id is free again; cancel_all ends every watch.
  std::vector<Running> all;
  // The first id is the one cancelled above; starting it again shows that it was released.
  const char* ids[] = {kId, "00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b"};
  for (const char* id : ids) {
    WatchInput in = h.input(std::nullopt, 60);
    in.watch_id = id;
    all.push_back(start_real(h.state(), dir, in));
  }
  wait_registered(h.state(), 3);
  h.state().cancel_all_watches();
  for (auto& w : all) {
    ASSERT_TRUE(w.answered_within(2s));
    EXPECT_EQ(outcome(w.result.get()), "WATCH_CANCELLED: The file watch was cancelled.");
  }
  EXPECT_EQ(h.state().running_watches(), 0u);
}

TEST(InotifyWatch, RemovingTheWatchedDirectoryIsReported) {
  WatchHarness h;
  const fs::path dir = h.tmp() / "w";
  fs::create_directories(dir);
  // Without a pattern every path counts, so the removal of the watched folder itself can open the
  // window and is reported under the folder's own path.
  auto w = start_real(h.state(), dir, h.input(std::nullopt, 10));
  wait_registered(h.state(), 1);
  fs::remove(dir);
  ASSERT_TRUE(w.answered_within(3s));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["kind"], "removed");
  EXPECT_EQ((*r)["path"], dir.native());
  // Once gone, a watch that is still waiting is told its watcher closed.
  fs::create_directories(dir);
  // With this pattern the folder's name does not match, so its removal cannot be reported as an
  // event. The watch learns only that its watcher has ended.
  auto again = start_real(h.state(), dir, h.input("*.x", 10));
  wait_registered(h.state(), 1);
  fs::remove(dir);
  ASSERT_TRUE(again.answered_within(3s));
  EXPECT_EQ(outcome(again.result.get()), "WATCH_CLOSED: The native file watch closed unexpectedly.");
}

// ---------------------------------------------------------------- commands

// A harness with one writable grant of <tmp>/g.
struct GrantedWatch : testing::Harness {
  GrantedWatch() {
    fs::create_directories(g());
    // The grant file has to be in place before load reads it, and the folder is created before it
    // is granted.
    testing::write_grant_file(grants_file(), Json::array({testing::grant_entry(kGrantId, g().native(), true)}));
    load();
  }
  fs::path g() const { return tmp() / "g"; }
  // Nothing in these tests matches the pattern, so a watch with this payload stays until it is
  // cancelled or its time is up. That lets a test hold as many running watches as it needs.
  Json watch_payload(const std::string& id, std::uint64_t timeout = 60) const {
    return Json{{"path", g().native()},
                {"watchId", id},
                {"threadId", "t"},
                {"pattern", "*.never"},
                {"timeoutSeconds", timeout}};
  }
  std::future<Json> start(const std::string& id) {
    // The task uses the harness through this, so the harness must outlive the future. The tests
    // declare it first.
    return std::async(std::launch::async, [this, id] { return exec("files_watch_start", watch_payload(id)); });
  }
  static constexpr const char* kGrantId = "00000000-0000-4000-8000-000000000001";
};

// Pads the number to the twelve digits of the last UUID group, so 3 gives an id ending in
// 000000000003 and each number has an id of its own.
std::string watch_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

TEST(WatchCommands, SixteenWatchesFillThePermitsButCancelStillWorks) {
  GrantedWatch h;
  std::vector<std::future<Json>> running;
  // Each watch holds its permit for as long as it waits, so sixteen of them use up the whole
  // supply.
  for (int i = 0; i < 16; ++i) running.push_back(h.start(watch_id(i)));
  wait_registered(h.state(), 16);
  EXPECT_EQ(testing::envelope_error(h.exec("files_stat", Json{{"path", h.g().native()}})),
            "TOO_MANY_COMMANDS: Too many local file commands are already running.");
  // The payload is left out, yet the answer is about permits, so the permit is asked for before
  // the payload is looked at.
  EXPECT_EQ(testing::envelope_error(h.exec("files_copy")),
            "TOO_MANY_COMMANDS: Too many local file commands are already running.");
  // Cancelling needs no permit; the cancelled watch answers and frees one.
  Json cancelled = h.exec("files_watch_cancel", Json{{"watchId", watch_id(3)}});
  EXPECT_EQ(cancelled.dump(), R"({"data":{"cancelled":true,"watchId":")" + watch_id(3) + R"("},"success":true})");
  ASSERT_EQ(running[3].wait_for(2s), std::future_status::ready);
  EXPECT_EQ(testing::envelope_error(running[3].get()), "WATCH_CANCELLED: The file watch was cancelled.");
  wait_registered(h.state(), 15);
  // A count of 15 shows that the watch has left the registry, not yet that its permit is back. The
  // stat below could still be refused without this second wait.
  qova::testing::wait_until([&] { return h.state().command_permits().available() > 0; });
  EXPECT_EQ(h.exec("files_stat", Json{{"path", h.g().native()}})["success"], true);

  // The grant store is not held while watches wait: a grant change goes
  // through, and revoking a grant ends every watch.
  EXPECT_TRUE(h.call("app_file_grant_set_write", Json{{"grantId", GrantedWatch::kGrantId}, {"write", false}}));
  EXPECT_EQ(h.value("app_file_grant_revoke", Json{{"grantId", GrantedWatch::kGrantId}}), true);
  for (int i = 0; i < 16; ++i) {
    // The answer of watch 3 was taken above, and a future can give its value only once.
    if (i == 3) continue;
    ASSERT_EQ(running[i].wait_for(2s), std::future_status::ready) << i;
    EXPECT_EQ(testing::envelope_error(running[i].get()), "WATCH_CANCELLED: The file watch was cancelled.");
  }
  EXPECT_EQ(h.state().running_watches(), 0u);
}

TEST(WatchCommands, ACancelSentRightAfterTheStartEndsTheWatch) {
  GrantedWatch h;
  constexpr int kWatches = 48;  // three times the command permits
  std::vector<std::future<Json>> starts;
  std::vector<Json> cancels;
  for (int i = 0; i < kWatches; ++i) {
    starts.push_back(h.send_exec("files_watch_start", h.watch_payload(watch_id(i), 30)));
    // The cancel goes out without waiting for the watch to be registered. It must still succeed
    // each time, so an id has to be known from the moment its start was sent, not from when the
    // watch begins to wait.
    cancels.push_back(h.exec("files_watch_cancel", Json{{"watchId", watch_id(i)}}));
  }
  for (int i = 0; i < kWatches; ++i) {
    EXPECT_EQ(cancels[i].dump(), R"({"data":{"cancelled":true,"watchId":")" + watch_id(i) + R"("},"success":true})")
        << i;
    ASSERT_EQ(starts[i].wait_for(10s), std::future_status::ready) << i;
    EXPECT_EQ(testing::envelope_error(starts[i].get()), "WATCH_CANCELLED: The file watch was cancelled.") << i;
  }
  EXPECT_EQ(h.state().running_watches(), 0u);
  // All permits must be back. A start cancelled at an early stage could otherwise keep one for
  // good, and the supply would shrink unseen.
  EXPECT_EQ(h.state().command_permits().available(), kCommandPermits);
  EXPECT_EQ(h.exec("files_stat", Json{{"path", h.g().native()}})["success"], true);

  // The id is free again: a new watch of it runs until cancelled, and a
  // second cancel finds nothing.
  auto again = h.send_exec("files_watch_start", h.watch_payload(watch_id(0), 30));
  wait_registered(h.state(), 1);
  EXPECT_EQ(h.exec("files_watch_cancel", Json{{"watchId", watch_id(0)}})["success"], true);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::envelope_error(again.get()), "WATCH_CANCELLED: The file watch was cancelled.");
  EXPECT_EQ(testing::envelope_error(h.exec("files_watch_cancel", Json{{"watchId", watch_id(0)}})),
            "WATCH_NOT_FOUND: The file watch is not active.");
}

TEST(WatchCommands, AStartThatFailsBeforeItIsArmedLeavesNoEntry) {
  GrantedWatch h;
  Json outside = h.watch_payload(watch_id(7));
  // The temporary folder is the parent of the granted one, so it is outside the grant although it
  // contains it.
  outside["path"] = h.tmp().path().native();
  auto refused = h.send_exec("files_watch_start", outside);
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(refused.get()["success"], false);
  // The start was known by its id before it was authorized, so the refusal has to take the entry
  // away again.
  EXPECT_EQ(h.state().running_watches(), 0u);
  // A second start of one id while the first is known meets WATCH_EXISTS.
  auto first = h.send_exec("files_watch_start", h.watch_payload(watch_id(8), 30));
  // The second start is sent while the first is known but perhaps not yet waiting. The order of
  // sending decides which of the two is refused.
  auto second = h.send_exec("files_watch_start", h.watch_payload(watch_id(8), 30));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::envelope_error(second.get()), "WATCH_EXISTS: That watch is already active.");
  // The cancel must reach the first watch, which shows that the refused second start did not
  // remove the entry they share an id with.
  EXPECT_EQ(h.exec("files_watch_cancel", Json{{"watchId", watch_id(8)}})["success"], true);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::envelope_error(first.get()), "WATCH_CANCELLED: The file watch was cancelled.");
  EXPECT_EQ(h.state().running_watches(), 0u);
}

TEST(WatchCommands, OnlyTheMainWebviewsCleanUpEndsWatches) {
  GrantedWatch h;
  auto w = h.start(watch_id(1));
  wait_registered(h.state(), 1);
  cancel_file_work_for_webview(h.states(), "launcher");
  // Still having no answer after 100 ms means that the watch goes on; closing another webview must
  // not end it.
  EXPECT_EQ(w.wait_for(100ms), std::future_status::timeout);
  cancel_file_work_for_webview(h.states(), "main");
  ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(testing::envelope_error(w.get()), "WATCH_CANCELLED: The file watch was cancelled.");
}

TEST(WatchCommands, PayloadAndAuthorizationComeFirst) {
  GrantedWatch h;
  // The path is a granted one, so the only thing wrong with this payload is the key taken out of
  // it.
  Json no_thread = h.watch_payload(watch_id(1));
  no_thread.erase("threadId");
  EXPECT_EQ(testing::envelope_error(h.exec("files_watch_start", no_thread)),
            "INVALID_PAYLOAD: The command payload is invalid.");
  Json outside = h.watch_payload(watch_id(1));
  outside["path"] = h.tmp().path().native();
  EXPECT_EQ(testing::envelope_error(h.exec("files_watch_start", outside)),
            "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova.");
  touch(h.g() / "sub/ready.done");
  Json found = h.watch_payload(watch_id(1));
  found["pattern"] = "*.done";
  // The path leads through sub and back to g, so sub has to exist, which the line that creates
  // ready.done takes care of. The answer names the file without the detour, so the path is
  // resolved before the scan starts.
  found["path"] = (h.g() / "sub/..").native();
  Json e = h.exec("files_watch_start", found);
  ASSERT_EQ(e["success"], true) << e;
  EXPECT_EQ(e["data"]["kind"], "existing");
  EXPECT_EQ(e["data"]["path"], (h.g() / "sub/ready.done").native());
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
