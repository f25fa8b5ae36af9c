// The run journal beside the task file, as another process or the user may
// leave it: something else at its name, or a file far larger than a
// journal of ours grows.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/fd.h"
#include "src/scheduler/next_run.h"
#include "src/scheduler/store.h"
#include "support/intruders.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::scheduler {
namespace {

namespace base = qova::base;
namespace fs = std::filesystem;
using qova::testing::read_file;

constexpr const char* kDue = "2025-07-01T09:00:00+00:00";

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

Instant at(const char* text) { return *base::parse_rfc3339(text); }

// A task due at kDue: a one-off, or a daily one.
ScheduledTask due_task(std::string id, bool once) {
  ScheduledTask t;
  t.id = std::move(id);
  t.title = t.prompt = t.agent_id = t.org_id = t.user_id = t.source = "x";
  if (once) {
    t.schedule = Once{kDue};
  } else {
    RecurrenceRule rule;
    rule.at_time = "09:00";
    rule.tz = "UTC";
    t.schedule = Recurring{rule};
  }
  t.next_run_at = StoredInstant::read(kDue);
  t.created_at = t.updated_at = kDue;
  return t;
}

std::string start_line(std::uint64_t seq, const std::string& task) {
  return fmt::format("{{\"seq\":{},\"task\":\"{}\",\"due\":\"{}\",\"at\":\"{}\"}}\n", seq, task, kDue, kDue);
}

struct Folder {
  qova::testing::TempDir dir{"qova-sched-journal"};
  qova::testing::TempDir outside{"qova-sched-outside"};
  fs::path file() const { return dir.path() / "scheduled-tasks.json"; }
  fs::path journal() const { return dir.path() / "scheduled-tasks.json.runs"; }
  fs::path aside() const { return dir.path() / "scheduled-tasks.json.runs.corrupt"; }
};

void make_socket(const fs::path& at) {
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("could not make a socket");
}

// Whatever stands at the journal's name, the store neither waits on it nor
// writes through it: it is set aside as it is, the journal made afresh in
// its place, and the starts go there; nothing outside the folder changes.
TEST(RunJournal, WhatStandsAtItsNameIsSetAsideNeverWrittenThrough) {
  std::vector<qova::testing::Intruder> cases = qova::testing::intruders();
  cases.push_back({"link to a missing file outside", fs::file_type::symlink,
                   [](const fs::path& p, const fs::path& outside) { fs::create_symlink(outside / "missing", p); }});
  cases.push_back({"folder", fs::file_type::directory, [](const fs::path& p, const fs::path&) {
                     fs::create_directory(p);
                     put(p / "inside", "kept");
                   }});
  cases.push_back({"socket", fs::file_type::socket, [](const fs::path& p, const fs::path&) { make_socket(p); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    put(f.outside.path() / "victim", "outside");
    put(f.file(), tasks_to_pretty_text({due_task("once", true), due_task("daily", false)}));
    c.make(f.journal(), f.outside.path());

    const Instant now = at("2025-07-01T09:30:00Z");
    auto work = std::async(std::launch::async, [&] {
      auto store = Store::load(f.file());
      std::size_t started = 0;
      for (const char* id : {"once", "daily"}) {
        auto s = store->start_run(id, now, advance_after_fire);
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        started += s && *s;
      }
      EXPECT_TRUE(store->persist());
      return started;
    });
    if (work.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Free a writer stuck on the FIFO before failing.
      base::UniqueFd reader(::open(f.journal().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      work.wait();
      FAIL() << "the store waited on what stands at the journal's name";
    }
    EXPECT_EQ(work.get(), 2u);

    EXPECT_EQ(fs::symlink_status(f.aside()).type(), c.type);
    ASSERT_EQ(fs::symlink_status(f.journal()).type(), fs::file_type::regular);
    // The two starts went there (and were retired by the write that
    // marked their tasks).
    const auto read = RunJournal::read(f.journal());
    EXPECT_EQ(read.last_seq, 2u);
    EXPECT_EQ(read.retired, 2u);
    EXPECT_EQ(read_file(f.outside.path() / "victim"), "outside");
    EXPECT_FALSE(fs::exists(f.outside.path() / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.outside.path()), fs::directory_iterator()), 1);
    if (c.type == fs::file_type::directory) {
      EXPECT_EQ(read_file(f.aside() / "inside"), "kept");
    }

    // The next start finds the two starts, once.
    auto again = Store::load(f.file());
    EXPECT_EQ(*again->record_interrupted_runs(now), 2u);
    EXPECT_EQ(*Store::load(f.file())->record_interrupted_runs(now), 0u);
  }
}

// A journal over its read cap is read through all the same: its live
// starts, at its start, in its middle behind an endless line and at its
// end, all count (a one-off among them is never run again); it is then
// set aside, and the journal left in its place holds just those starts, so
// a process that ends right then loses none of them either.
TEST(RunJournal, OneOverItsCapStillCountsEveryLiveStart) {
  Folder f;
  std::vector<ScheduledTask> tasks;
  for (const char* id : {"retired", "first", "middle", "last", "idle"}) tasks.push_back(due_task(id, true));
  tasks.push_back(due_task("daily", false));
  put(f.file(), tasks_to_pretty_text(tasks));

  // Starts of tasks long gone (never retired) fill it up past 16 MiB
  // around the live ones.
  std::uint64_t seq = 2;
  std::string text = start_line(1, "retired") + start_line(2, "first");
  auto fill_to = [&](std::size_t bytes) {
    while (text.size() < bytes) {
      ++seq;
      text += start_line(seq, "gone-" + std::to_string(seq));
    }
  };
  fill_to(8u * 1024 * 1024);
  text += "{\"retired\":1}\n";
  text += std::string(200 * 1024, 'x') + "\n";
  for (const char* id : {"middle", "daily", "middle"}) text += start_line(++seq, id);
  fill_to(17u * 1024 * 1024);
  text += start_line(++seq, "last");
  put(f.journal(), text);
  const auto size = fs::file_size(f.journal());
  ASSERT_GT(size, 16u * 1024 * 1024);

  const Instant now = at("2025-07-01T09:30:00Z");
  {
    auto store = Store::load(f.file());  // and the process ends here
  }
  EXPECT_EQ(fs::file_size(f.aside()), size);
  EXPECT_LT(fs::file_size(f.journal()), 4096u);
  auto store = Store::load(f.file());
  auto recorded = store->record_interrupted_runs(now);
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(*recorded, 4u);
  for (const char* id : {"first", "middle", "daily", "last"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store->get(id)->last_run->error, kInterruptedRecord);
  }
  EXPECT_FALSE(store->get("retired")->last_run);
  EXPECT_FALSE(store->get("idle")->last_run);
  EXPECT_EQ(*store->backfill_next_runs(now), 0u);  // no one-off is given its run time back

  // The next start finds nothing more, and new starts number on.
  store.reset();
  auto next = Store::load(f.file());
  EXPECT_EQ(*next->record_interrupted_runs(now), 0u);
  auto started = next->start_run("idle", now, advance_after_fire);
  ASSERT_TRUE(started && *started);
  EXPECT_GT((*started)->seq, seq);
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler
