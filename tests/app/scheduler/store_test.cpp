#include "src/scheduler/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/fd.h"
#include "platform/base/json.h"
#include "src/scheduler/next_run.h"
#include "support/intruders.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::scheduler {
namespace {

namespace base = qova::base;
namespace fs = std::filesystem;

// The task file's folder, with the names the store uses beside it.
class TempDir : public qova::testing::TempDir {
 public:
  TempDir() : qova::testing::TempDir("qova-sched") {}
  fs::path file() const { return path() / "scheduled-tasks.json"; }
  fs::path corrupt() const { return path() / "scheduled-tasks.json.corrupt"; }
  fs::path temp() const { return path() / "scheduled-tasks.json.tmp"; }
};

using qova::testing::read_file;
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

ScheduledTask task(std::string id, Schedule schedule = Once{"2025-06-01T10:00:00+02:00"}) {
  ScheduledTask t;
  t.id = std::move(id);
  t.title = "t";
  t.prompt = "p";
  t.agent_id = "a";
  t.org_id = "o";
  t.user_id = "u";
  t.schedule = std::move(schedule);
  t.source = "s";
  t.created_at = t.updated_at = "2025-01-01T00:00:00+00:00";
  return t;
}

Schedule daily_utc(const char* time) {
  RecurrenceRule r;
  r.freq = Freq::daily;
  r.at_time = time;
  r.tz = "UTC";
  return Recurring{r};
}

Instant at(const char* text) { return *base::parse_rfc3339(text); }

TEST(TaskStore, BadFilesAreSetAsideAndTheStoreStartsEmpty) {
  const std::string good = tasks_to_pretty_text({task("a")});
  std::string dup_title = good;
  dup_title.replace(dup_title.find("\"title\": \"t\","), 0, "\"title\": \"x\",\n    ");
  std::string missing_title = tasks_to_pretty_text({task("a"), task("b")});
  missing_title.erase(missing_title.rfind("\"title\": \"t\","), 14);
  const std::string cases[] = {"", "{}", "[] x", dup_title, missing_title, std::string("[\"\xff\"]"), "\xfe\xff[]"};
  for (const auto& bytes : cases) {
    TempDir dir;
    put(dir.file(), bytes);
    auto store = Store::load(dir.file());
    EXPECT_TRUE(store->all().empty());
    EXPECT_FALSE(fs::exists(dir.file())) << bytes;
    EXPECT_EQ(read_file(dir.corrupt()), bytes);
    ASSERT_TRUE(store->upsert(task("new")));
    EXPECT_EQ(read_file(dir.file()), tasks_to_pretty_text({task("new")}));
  }
}

TEST(TaskStore, UnreadableFileIsSetAsideAndAMissingOneIsNot) {
  TempDir dir;
  fs::create_directory(dir.file());  // cannot be read as a file
  EXPECT_TRUE(Store::load(dir.file())->all().empty());
  EXPECT_TRUE(fs::is_directory(dir.corrupt()));

  TempDir empty;
  EXPECT_TRUE(Store::load(empty.file())->all().empty());
  EXPECT_FALSE(fs::exists(empty.corrupt()));
  EXPECT_FALSE(fs::exists(empty.file()));
}

TEST(TaskStore, EmptyArrayStaysUntilAChange) {
  TempDir dir;
  put(dir.file(), " [ ]\n");
  auto store = Store::load(dir.file());
  ASSERT_TRUE(store->backfill_next_runs(at("2025-01-01T00:00:00Z")));
  EXPECT_EQ(read_file(dir.file()), " [ ]\n");
  EXPECT_FALSE(fs::exists(dir.corrupt()));
  ASSERT_TRUE(store->remove("nothing"));  // still rewrites
  EXPECT_EQ(read_file(dir.file()), "[]");
}

TEST(TaskStore, UpsertRemovePatchKeepOrderAndActOnTheFirst) {
  TempDir dir;
  auto first = task("same");
  auto second = task("same");
  second.title = "second";
  put(dir.file(), tasks_to_pretty_text({first, task("b"), second}));
  auto store = Store::load(dir.file());
  ASSERT_EQ(store->all().size(), 3u);
  EXPECT_EQ(store->get("same")->title, "t");
  EXPECT_FALSE(store->get("SAME"));

  auto replaced = task("b");
  replaced.title = "B";
  ASSERT_TRUE(store->upsert(replaced));
  ASSERT_TRUE(store->upsert(task("c")));
  auto edited = store->patch("same", [](ScheduledTask& t) { t.title = "edited"; });
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->title, "edited");
  auto list = store->all();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].title, "edited");
  EXPECT_EQ(list[1].title, "B");
  EXPECT_EQ(list[2].title, "second");
  EXPECT_EQ(list[3].id, "c");
  EXPECT_EQ(read_file(dir.file()), tasks_to_pretty_text(list));

  const std::string before = read_file(dir.file());
  fs::remove(dir.file());
  EXPECT_FALSE(store->patch("none", [](ScheduledTask&) {}).value());
  EXPECT_FALSE(fs::exists(dir.file()));  // nothing written
  put(dir.file(), before);

  ASSERT_TRUE(store->remove("same"));
  list = store->all();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*tasks_from_text(read_file(dir.file())), list);
}

TEST(TaskStore, BackfillRules) {
  TempDir dir;
  auto once = task("once");                              // filled in, though past
  auto disabled = task("disabled", daily_utc("09:00"));  // never
  disabled.enabled = false;
  auto ran = task("ran");  // a one-off that ran
  ran.last_run = LastRun{.at = "x", .status = "success"};
  auto bad = task("bad", Once{"soon"});                    // unparsable
  auto daily = task("daily", daily_utc("09:00"));          // next occurrence
  auto scheduled = task("scheduled", daily_utc("09:00"));  // already has one
  scheduled.next_run_at = StoredInstant::read("2030-01-01T00:00:00Z");
  auto far = task("far", Once{"9999-12-31T23:59:59-00:01"});  // past what time text can show
  put(dir.file(), tasks_to_pretty_text({once, disabled, ran, bad, daily, scheduled, far}));
  auto store = Store::load(dir.file());
  auto n = store->backfill_next_runs(at("2025-07-01T10:00:00Z"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  auto list = store->all();
  EXPECT_EQ(list[0].next_run_at, StoredInstant::read("2025-06-01T08:00:00+00:00"));
  EXPECT_FALSE(list[1].next_run_at);
  EXPECT_FALSE(list[2].next_run_at);
  EXPECT_FALSE(list[3].next_run_at);
  EXPECT_EQ(list[4].next_run_at, StoredInstant::read("2025-07-02T09:00:00+00:00"));
  EXPECT_EQ(list[4].updated_at, daily.updated_at);
  EXPECT_EQ(list[5].next_run_at, StoredInstant::read("2030-01-01T00:00:00Z"));
  EXPECT_FALSE(list[6].next_run_at);
  EXPECT_EQ(*tasks_from_text(read_file(dir.file())), list);

  const std::string written = read_file(dir.file());
  fs::remove(dir.file());
  EXPECT_EQ(*store->backfill_next_runs(at("2025-07-01T10:00:00Z")), 0u);
  EXPECT_FALSE(fs::exists(dir.file()));
}

TEST(TaskStore, RunsLeftInFlightAreRecordedOnceAndTheirOneOffsStayTaken) {
  TempDir dir;
  auto once = task("once");  // taken for its run, which never finished
  once.run_started_at = "2025-07-01T09:00:00+00:00";
  auto daily = task("daily", daily_utc("09:00"));
  daily.next_run_at = StoredInstant::read("2025-07-02T09:00:00+00:00");
  daily.last_run = LastRun{.at = "2025-06-30T09:00:01+00:00", .status = "success", .summary = "ok"};
  daily.run_count = 3;
  daily.run_started_at = "2025-07-01T09:00:00+00:00";
  auto idle = task("idle", daily_utc("09:00"));
  idle.next_run_at = StoredInstant::read("2025-07-02T09:00:00+00:00");
  put(dir.file(), tasks_to_pretty_text({once, daily, idle}));
  auto store = Store::load(dir.file());
  const Instant now = at("2025-07-01T10:00:00Z");
  EXPECT_EQ(*store->backfill_next_runs(now), 0u);  // the one-off's run time is not given back

  auto n = store->record_interrupted_runs(now);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2u);
  auto list = store->all();
  for (const auto& t : {list[0], list[1]}) {
    SCOPED_TRACE(t.id);
    ASSERT_TRUE(t.last_run);
    EXPECT_EQ(*t.last_run,
              (LastRun{.at = "2025-07-01T10:00:00+00:00", .status = "skipped", .error = kInterruptedRecord}));
    EXPECT_EQ(t.updated_at, "2025-07-01T10:00:00+00:00");
    EXPECT_FALSE(t.run_started_at);
  }
  EXPECT_FALSE(list[0].next_run_at);
  EXPECT_EQ(list[1].next_run_at, daily.next_run_at);
  EXPECT_EQ(list[1].run_count, 3u);
  EXPECT_EQ(list[2], idle);
  EXPECT_EQ(*tasks_from_text(read_file(dir.file())), list);
  EXPECT_EQ(*store->backfill_next_runs(now), 0u);

  fs::remove(dir.file());
  EXPECT_EQ(*store->record_interrupted_runs(now), 0u);  // once only, and nothing to write
  EXPECT_FALSE(fs::exists(dir.file()));
}

// The run journal's starts not retired become interrupted records at the
// next load, taking the occurrence where the file does not have it taken;
// retired and torn lines change nothing, and a second load records nothing.
TEST(TaskStore, JournalStartsAreFoldedOnceAtLoad) {
  TempDir dir;
  const std::string due = "2025-07-01T09:00:00+00:00", next = "2025-07-02T09:00:00+00:00";
  auto once = task("once", Once{due});
  once.next_run_at = StoredInstant::read(due);
  auto daily = task("daily", daily_utc("09:00"));
  daily.next_run_at = StoredInstant::read(due);
  auto advanced = daily, retired = daily, idle = daily;
  advanced.id = "advanced";
  advanced.next_run_at = StoredInstant::read(next);  // the file has it taken already
  retired.id = "retired";
  idle.id = "idle";
  put(dir.file(), tasks_to_pretty_text({once, daily, advanced, retired, idle}));
  auto start = [&](int seq, const char* id) {
    return fmt::format("{{\"seq\":{},\"task\":\"{}\",\"due\":\"{}\",\"at\":\"{}\"}}\n", seq, id, due, due);
  };
  put(dir.path() / "scheduled-tasks.json.runs", start(1, "retired") + "{\"retired\":1}\n" + start(2, "once") +
                                                    "not json\n" + start(3, "daily") + start(4, "advanced") +
                                                    start(5, "idle").substr(0, 30));

  const Instant now = at("2025-07-01T10:00:00Z");
  auto store = Store::load(dir.file());
  ASSERT_EQ(*store->record_interrupted_runs(now), 3u);
  const auto list = store->all();
  for (const auto& t : {list[0], list[1], list[2]}) {
    SCOPED_TRACE(t.id);
    ASSERT_TRUE(t.last_run);
    EXPECT_EQ(t.last_run->error, kInterruptedRecord);
    EXPECT_FALSE(t.run_started_at);
  }
  EXPECT_FALSE(list[0].next_run_at);
  EXPECT_GT(*list[1].next_run_at->instant(), at(due.c_str()));  // moved on from the occurrence taken
  EXPECT_EQ(list[2].next_run_at, StoredInstant::read(next));
  EXPECT_EQ(list[3], retired);
  EXPECT_EQ(list[4], idle);
  EXPECT_EQ(*store->backfill_next_runs(now), 0u);  // the one-off's run time is not given back
  store.reset();

  auto again = Store::load(dir.file());
  EXPECT_EQ(*again->record_interrupted_runs(now), 0u);
  EXPECT_EQ(again->all(), list);

  // A start the file never got (its writes fail) stays taken through the
  // failed write, and the next load finds it.
  fs::create_directory(dir.temp());
  auto started = again->start_run("idle", now, advance_after_fire);
  ASSERT_TRUE(started && *started);
  EXPECT_FALSE(again->persist());
  EXPECT_EQ(again->get("idle")->next_run_at, StoredInstant::read(next));
  EXPECT_TRUE(again->get("idle")->run_started_at);
  again.reset();
  fs::remove(dir.temp());
  EXPECT_EQ(read_file(dir.file()), tasks_to_pretty_text(list));
  auto after_kill = Store::load(dir.file());
  auto recorded = after_kill->record_interrupted_runs(now);
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(*recorded, 1u);
  EXPECT_GT(*after_kill->get("idle")->next_run_at->instant(), at(due.c_str()));
  EXPECT_EQ(after_kill->get("idle")->last_run->error, kInterruptedRecord);
}

TEST(TaskStore, ConsumeDueAtTheInstantAndNotBefore) {
  TempDir dir;
  auto t = task("d", daily_utc("09:00"));
  t.next_run_at = StoredInstant::read("2025-07-01T09:00:00+00:00");
  auto bad = task("bad", daily_utc("09:00"));
  bad.next_run_at = StoredInstant::read("not a time");
  put(dir.file(), tasks_to_pretty_text({t, bad}));
  auto store = Store::load(dir.file());
  const std::string before = read_file(dir.file());

  auto early = store->consume_due("d", at("2025-07-01T08:59:59.999999Z"), advance_after_fire);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_FALSE(store->consume_due("bad", at("2030-01-01T00:00:00Z"), advance_after_fire)->has_value());
  EXPECT_FALSE(store->consume_due("missing", at("2030-01-01T00:00:00Z"), advance_after_fire)->has_value());
  EXPECT_EQ(read_file(dir.file()), before);

  auto taken = store->consume_due("d", at("2025-07-01T09:00:00Z"), advance_after_fire);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(time_text((*taken)->due), "2025-07-01T09:00:00+00:00");
  EXPECT_EQ((*taken)->task.next_run_at, StoredInstant::read("2025-07-02T09:00:00+00:00"));
  EXPECT_EQ(store->get("d")->next_run_at, StoredInstant::read("2025-07-02T09:00:00+00:00"));
  EXPECT_EQ(*tasks_from_text(read_file(dir.file())), store->all());
}

TEST(TaskStore, FailedWritesKeepTheOldFileAndLeaveNoTemp) {
  TempDir dir;
  auto t = task("d", daily_utc("09:00"));
  t.next_run_at = StoredInstant::read("2025-07-01T09:00:00+00:00");
  put(dir.file(), tasks_to_pretty_text({t}));
  auto store = Store::load(dir.file());
  const std::string before = read_file(dir.file());

  // The temporary file cannot be opened.
  fs::create_directory(dir.temp());
  auto failed = store->consume_due("d", at("2025-07-01T10:00:00Z"), advance_after_fire);
  EXPECT_FALSE(failed);
  EXPECT_EQ(read_file(dir.file()), before);
  EXPECT_EQ(store->get("d")->next_run_at, t.next_run_at);
  fs::remove(dir.temp());

  // The rename fails after the temporary file was written.
  fs::remove(dir.file());
  fs::create_directory(dir.file());
  EXPECT_FALSE(store->consume_due("d", at("2025-07-01T10:00:00Z"), advance_after_fire));
  EXPECT_FALSE(fs::exists(dir.temp()));
  EXPECT_EQ(store->get("d")->next_run_at, t.next_run_at);
  EXPECT_FALSE(store->persist());
  fs::remove(dir.file());

  // A leftover temporary file is reused.
  put(dir.temp(), std::string(100000, 'x'));
  auto taken = store->consume_due("d", at("2025-07-01T10:00:00Z"), advance_after_fire);
  ASSERT_TRUE(taken && *taken);
  EXPECT_FALSE(fs::exists(dir.temp()));
  EXPECT_EQ(*tasks_from_text(read_file(dir.file())), store->all());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
}

TEST(TaskStore, ConcurrentPatchesLoseNoIncrement) {
  TempDir dir;
  auto store = Store::load(dir.file());
  ASSERT_TRUE(store->upsert(task("n")));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k)
        EXPECT_TRUE(store->patch("n", [](ScheduledTask& t) { saturating_increment(t.run_count); }));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->get("n")->run_count, 100u);
  EXPECT_EQ(tasks_from_text(read_file(dir.file()))->at(0).run_count, 100u);
}

TEST(TaskStore, AFailedWriteUndoesEveryChangeNotOnDisk) {
  TempDir dir;
  auto store = Store::load(dir.file());
  auto a = task("a");
  a.prompt = "Résumé ✓";
  ASSERT_TRUE(store->upsert(a));
  ASSERT_TRUE(store->upsert(task("b")));
  const auto before = store->all();
  const std::string file = read_file(dir.file());
  EXPECT_EQ(file, tasks_to_pretty_text(before));

  fs::create_directory(dir.temp());  // every write now fails
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        const bool ok = i % 2
                            ? store->patch("a", [](ScheduledTask& t) { saturating_increment(t.run_count); }).has_value()
                            : store->upsert(task("new")).has_value();
        failed += !ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 40);  // each change, alone or sharing a write
  EXPECT_EQ(store->all(), before);
  EXPECT_EQ(read_file(dir.file()), file);

  fs::remove(dir.temp());
  auto patched = store->patch("b", [](ScheduledTask& t) { t.title = "B"; });
  ASSERT_TRUE(patched && *patched);
  EXPECT_EQ(store->get("a")->run_count, 0u);
  EXPECT_EQ(read_file(dir.file()), tasks_to_pretty_text(store->all()));
}

TEST(TaskStore, ParentFolderIsMadeAndAFileInItsWayFails) {
  TempDir dir;
  auto nested = dir.file().parent_path() / "a" / "b" / "scheduled-tasks.json";
  auto store = Store::load(nested);
  const mode_t old_mask = ::umask(027);
  auto written = store->upsert(task("x"));
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(nested), tasks_to_pretty_text({task("x")}));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask

  put(dir.file().parent_path() / "blocker", "");
  auto blocked = Store::load(dir.file().parent_path() / "blocker" / "scheduled-tasks.json");
  EXPECT_FALSE(blocked->persist());
}

// The list's JSON is joined from texts the entries keep: it must stay the
// whole list dumped at once, for readers racing the first texts being made
// and after every kind of change, a failed write's undoing included.
TEST(TaskStore, ListJsonIsTheListAsItIsNow) {
  TempDir dir;
  auto odd = task("odd", daily_utc("09:30"));
  odd.title = "Quote \" back\\slash \x01 tab\t";
  odd.prompt = "Résumé ✓ \u2028 <script>";
  odd.model = "m-1";
  odd.last_run = LastRun{"2025-01-02T00:00:00+00:00", "success", std::string("summary"), std::string("thread-1")};
  put(dir.file(), tasks_to_pretty_text({task("a"), odd, task("b")}));
  auto store = Store::load(dir.file());
  const auto dumped = [&] { return base::dump(to_json(store->all())); };
  const std::string loaded = dumped();
  std::vector<std::thread> readers;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { same += store->list_json().joined() == loaded; });
  for (auto& r : readers) r.join();
  EXPECT_EQ(same.load(), 4);
  EXPECT_EQ(base::read_json(loaded)->size(), 3u);

  ASSERT_TRUE(store->upsert(task("c")));
  EXPECT_EQ(store->list_json().joined(), dumped());
  ASSERT_TRUE(store->patch("odd", [](ScheduledTask& t) { t.enabled = false; }).value());
  EXPECT_EQ(store->list_json().joined(), dumped());
  EXPECT_NE(store->list_json().joined().find("\"enabled\":false"), std::string::npos);
  ASSERT_TRUE(store->remove("a"));
  const std::string kept = store->list_json().joined();
  EXPECT_EQ(kept, dumped());

  fs::create_directory(dir.temp());  // the next write fails and is undone
  EXPECT_FALSE(store->patch("b", [](ScheduledTask& t) { t.title = "lost"; }).has_value());
  EXPECT_EQ(store->list_json().joined(), kept);
  fs::remove(dir.temp());
  ASSERT_TRUE(store->remove("b"));
  ASSERT_TRUE(store->remove("c"));
  ASSERT_TRUE(store->remove("odd"));
  EXPECT_EQ(store->list_json().joined(), "[]");
}

// Whatever another process puts at the temporary name, a write neither
// waits on it, writes through it nor removes it: it fails with the store's
// sentence, memory stays what the file holds, and the next write goes
// through once the name is free. A regular file there is a leftover of an
// interrupted write and is taken again.
TEST(TaskStore, WhatStandsAtTheTempNameFailsTheWriteAndStays) {
  std::vector<qova::testing::Intruder> cases = qova::testing::intruders();
  // A regular file is a leftover: the write goes through (type none).
  cases.push_back({"regular leftover", fs::file_type::none,
                   [](const fs::path& at, const fs::path&) { put(at, std::string(5000, 'x')); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    qova::testing::TempDir outside("qova-sched-outside");
    put(outside.path() / "victim", "outside");
    put(dir.file(), tasks_to_pretty_text({task("a")}));
    auto store = Store::load(dir.file());
    const std::string before = read_file(dir.file());
    c.make(dir.temp(), outside.path());

    auto write = std::async(std::launch::async, [&] { return store->upsert(task("b")); });
    if (write.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Free a writer stuck on the FIFO before failing.
      qova::base::UniqueFd reader(::open(dir.temp().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      write.wait();
      FAIL() << "the write waited on what stands at the temporary name";
    }
    auto written = write.get();
    const bool goes_through = c.type == fs::file_type::none;
    EXPECT_EQ(static_cast<bool>(written), goes_through);
    if (!written) {
      EXPECT_EQ(written.error().code, "IO");
      EXPECT_EQ(written.error().message, qova::base::errno_text(EEXIST));
      EXPECT_EQ(read_file(dir.file()), before);
      EXPECT_EQ(store->all().size(), 1u);
      EXPECT_EQ(fs::symlink_status(dir.temp()).type(), c.type);
      EXPECT_EQ(fs::symlink_status(dir.file()).type(), fs::file_type::regular);
      fs::remove(dir.temp());
      ASSERT_TRUE(store->upsert(task("b")));
    }
    EXPECT_FALSE(fs::exists(dir.temp()));
    EXPECT_EQ(*tasks_from_text(read_file(dir.file())), store->all());
    EXPECT_EQ(store->all().size(), 2u);
    EXPECT_EQ(read_file(outside.path() / "victim"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler
