/*
 * Drives the task, settings and active-user commands against a store in a temporary folder. A call
 * goes through the fixture's helpers to the command table; the tests then compare the command's
 * JSON answer or refusal sentence, the store's memory and the text of the file on disk. Memory and
 * file have to agree after accepted and refused calls alike, so many tests take a copy of one or
 * both first. Failed writes are brought about by a directory that stands in the way of the store's
 * temporary file, and it has to go before the store can save again.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/shell/plugins/autostart.h"

namespace qova_desktop_app_lib::scheduler::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(SchedulerFixture, CreateFillsTheTaskAndRefusesBadSchedules) {
  EXPECT_EQ(ok("tasks_list"), commands::Json::array());
  // A one-off time in the past is accepted. The answer gives it in UTC: 10:00 at +02:00 becomes
  // 08:00 at +00:00.
  const std::string past = "2020-05-01T10:00:00+02:00";
  auto t = ok("task_create", {{"input", input(once(past))}});
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(t["enabled"], true);
  EXPECT_EQ(t["nextRunAt"], "2020-05-01T08:00:00+00:00");
  EXPECT_TRUE(t["lastRun"].is_null());
  EXPECT_TRUE(t["model"].is_null());
  EXPECT_EQ(t["runCount"], 0);
  EXPECT_EQ(t["schemaVersion"], 1);
  EXPECT_EQ(t["createdAt"], t["updatedAt"]);
  // An unset model is written as null, while an unset location is left out altogether, so readers
  // of this JSON meet both forms.
  EXPECT_FALSE(t.contains("location"));
  EXPECT_EQ(ok("tasks_list"), commands::Json::array({t}));
  EXPECT_EQ(ok_text("tasks_list"), base::dump(to_json(store_->all())));
  // The last second that time text can show is still a run time.
  EXPECT_EQ(ok("task_create", {{"input", input(once("9999-12-31T23:59:59Z"))}})["nextRunAt"],
            "9999-12-31T23:59:59+00:00");
  // Takes the year-9999 task out again, so that the count of 1 after the refusals below stands for
  // the first task alone.
  ASSERT_TRUE(store_->remove(store_->all().back().id));

  // Names no weekday, which is what the first row is refused for.
  commands::Json weekly = {{"kind", "recurring"}, {"rule", {{"freq", "weekly"}, {"atTime", "09:00"}, {"tz", "UTC"}}}};
  // Each row breaks a single rule, so its sentence can only come from that check. Zone names are
  // matched with their case, which makes "europe/berlin" unknown.
  struct C {
    commands::Json schedule;
    const char* sentence;
  } cases[] = {
      {weekly, "Pick at least one weekday."},
      {once("tomorrow"), "Invalid run time."},
      {{{"kind", "recurring"}, {"rule", {{"freq", "daily"}, {"atTime", "9"}, {"tz", "Europe/Berlin"}}}},
       "A time (HH:MM) is required."},
      {{{"kind", "recurring"}, {"rule", {{"freq", "daily"}, {"atTime", "09:00"}, {"tz", "europe/berlin"}}}},
       "Unknown timezone."},
      {{{"kind", "recurring"}, {"rule", {{"freq", "monthly"}, {"atTime", "09:00"}, {"byMonthday", 0}, {"tz", "UTC"}}}},
       "Day of month must be 1\u201331."},
      {{{"kind", "recurring"}, {"rule", {{"freq", "interval"}, {"tz", "UTC"}}}}, "Interval needs a minute count."},
      {every(10), "Interval must be at least 15 minutes."},
  };
  for (auto& c : cases) EXPECT_EQ(refusal("task_create", {{"input", input(c.schedule)}}), c.sentence);
  EXPECT_EQ(store_->all().size(), 1u);
  // Unreadable input never reaches the command.
  auto bad = input(daily());
  bad["devMode"] = "no";
  // rfind with position 0 looks at the start only, so a result of 0 means "begins with". The
  // reader's own detail after the command name is left open.
  EXPECT_EQ(refusal("task_create", {{"input", bad}}).rfind("invalid args `input` for command `task_create`", 0), 0u);
}

// Create, update and edit share the limit on the year and give the same sentence for it. The
// twelve refusals leave the stored list as it was.
TEST_F(SchedulerFixture, SchedulesWhoseNextRunPassesTheYear9999AreRefused) {
  const std::string id = create(daily());
  auto task = ok("tasks_list")[0];
  const auto before = store_->all();
  // The limit applies to the UTC time, not to the text given: 23:59:59 at -23:59 is 23:58:59 on
  // the first day of the year 10000, and 23:59:59.5 at -00:01 is 59.5 seconds into it. The
  // intervals are minutes: 4,195,000,000 of them are about 7,976 years, while the 1,000,000,000
  // accepted at the end are about 1,901.
  struct C {
    commands::Json schedule;
    const char* sentence;
  } cases[] = {
      {once("9999-12-31T23:59:59-23:59"), "Run time must be before the year 10000."},
      {once("9999-12-31T23:59:59.5-00:01"), "Run time must be before the year 10000."},
      {every(4'195'000'000u), "Interval is too long: the next run must be before the year 10000."},
      {every(UINT32_MAX), "Interval is too long: the next run must be before the year 10000."},
  };
  for (auto& c : cases) {
    // Only the schedule of the listed task is replaced, so the update still names a known task and
    // the schedule is the sole reason to refuse it.
    task["schedule"] = c.schedule;
    EXPECT_EQ(refusal("task_create", {{"input", input(c.schedule)}}), c.sentence);
    EXPECT_EQ(refusal("task_update", {{"task", task}}), c.sentence);
    EXPECT_EQ(refusal("task_edit", {{"id", id}, {"title", "t"}, {"prompt", "p"}, {"schedule", c.schedule}}),
              c.sentence);
  }
  EXPECT_EQ(store_->all(), before);
  // A long interval that still lands within the range is taken.
  EXPECT_FALSE(ok("task_create", {{"input", input(every(1'000'000'000u))}})["nextRunAt"].is_null());
}

TEST_F(SchedulerFixture, AFailedWriteFailsTheCommandAndLeavesMemoryAsTheFileIs) {
  const std::string id = create(daily());
  auto task = ok("tasks_list")[0];
  task["title"] = "changed";
  const auto before = store_->all();
  const std::string file = read_file(store_->path());
  // A directory cannot be opened as a file, so this blocks the writes while the task file itself
  // stays readable for comparison. It also works for a root user, whom a read-only folder would
  // not stop.
  fs::create_directory(dir_ / "scheduled-tasks.json.tmp");  // every write now fails
  struct C {
    const char* name;
    commands::Json args;
    const char* sentence;
  } cases[] = {
      {"task_create", {{"input", input(daily())}}, "The task could not be saved"},
      {"task_update", {{"task", task}}, "The task could not be saved"},
      {"task_edit",
       {{"id", id}, {"title", "x"}, {"prompt", "y"}, {"schedule", daily()}},
       "The task could not be saved"},
      {"task_set_prompt", {{"id", id}, {"prompt", "new"}}, "The task could not be saved"},
      {"task_set_enabled", {{"id", id}, {"enabled", false}}, "The task could not be saved"},
      {"task_delete", {{"id", id}}, "The task could not be deleted"},
  };
  for (auto& c : cases) {
    const std::string why = refusal(c.name, c.args);
    // The fixed sentence, the opening bracket and the last full stop are checked; the cause
    // between them is left open.
    EXPECT_EQ(why.rfind(std::string(c.sentence) + " (", 0), 0u) << c.name << ": " << why;
    EXPECT_EQ(why.back(), '.') << why;
    // Checked inside the loop, so a command that changed memory before its write failed and did
    // not undo it shows up under its own name.
    EXPECT_EQ(store_->all(), before) << c.name;
    EXPECT_EQ(read_file(store_->path()), file) << c.name;
  }
  EXPECT_TRUE(events().empty());
  fs::remove(dir_ / "scheduled-tasks.json.tmp");
  // With the obstacle gone, a fresh load gives the same list, so the failed writes left nothing
  // partial in the file.
  EXPECT_EQ(Store::load(store_->path())->all(), before);
}

// The limit counts the tasks of one workspace over all its users, disabled ones included: 24 of u1
// and 25 of u2 make 49, one more makes 50, and the next is refused. Another workspace has a count
// of its own.
TEST_F(SchedulerFixture, FiftyTasksPerWorkspace) {
  for (int i = 0; i < 49; ++i) create(daily(), i % 2 ? "u1" : "u2");
  ok("task_set_enabled", {{"id", store_->all()[0].id}, {"enabled", false}});
  ok("task_create", {{"input", input(daily())}});  // the 50th
  EXPECT_EQ(refusal("task_create", {{"input", input(daily())}}),
            "You can have at most 50 scheduled tasks per workspace.");
  ok("task_create", {{"input", input(daily(), "other-org")}});
  auto extra = ok("tasks_list")[0];
  // An update with an unknown id adds the task instead of refusing it, and the limit is not
  // applied there: 50 in the full workspace, 1 in the other and this one make 52.
  extra["id"] = "not-there-yet";
  ok("task_update", {{"task", extra}});
  EXPECT_EQ(store_->all().size(), 52u);
  EXPECT_EQ(store_->all().back().id, "not-there-yet");
}

// Counting the tasks and adding one have to be a single step in the store. Were they separate, two
// creates could both see 49 tasks and both go in.
TEST_F(SchedulerFixture, ConcurrentCreatesStopAtTheLimit) {
  // The rows run off the main thread, so creates can overlap.
  for (const char* name :
       {"tasks_list", "task_create", "task_update", "task_edit", "task_set_prompt", "task_set_enabled", "task_delete"})
    EXPECT_NE(table_.find(name)->lane, commands::Lane::Main) << name;
  for (int i = 0; i < 44; ++i) create(daily());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      // Each thread has a Call of its own and goes straight to the command's body, so the creates
      // share nothing but the states behind them.
      commands::Call c("task_create", {{"input", input(daily())}}, "main", &states_);
      if (table_.find("task_create")->body(c)) ++accepted;
    });
  for (auto& t : threads) t.join();
  // 44 tasks leave room for 6, so 6 of the 12 creates are refused, whichever threads come first.
  EXPECT_EQ(accepted.load(), 6);
  EXPECT_EQ(store_->all().size(), 50u);
  EXPECT_EQ(tasks_from_text(read_file(store_->path()))->size(), 50u);
}

// What the page sends replaces the stored fields, counters and creation time included. The next
// run is computed anew, so the null sent here does not stick, and the start mark of a run is kept
// from the stored task.
TEST_F(SchedulerFixture, UpdateReplacesTheWholeTask) {
  const std::string id = create(daily());
  auto t = ok("tasks_list")[0];
  t["runCount"] = 7;
  t["enabled"] = false;
  t["createdAt"] = "2001-01-01T00:00:00Z";
  t["nextRunAt"] = nullptr;
  auto stored = ok("task_update", {{"task", t}});
  EXPECT_EQ(stored["runCount"], 7);
  EXPECT_EQ(stored["createdAt"], "2001-01-01T00:00:00Z");
  EXPECT_FALSE(stored["nextRunAt"].is_null());  // recomputed whatever `enabled` holds
  EXPECT_EQ(store_->get(id)->run_count, 7u);
  // A run in flight is the store's to know: the page neither sets nor clears it.
  t["runStartedAt"] = "2001-01-01T00:00:00Z";
  ok("task_update", {{"task", t}});
  EXPECT_FALSE(store_->get(id)->run_started_at);
  // Sets the mark through the store, as the page cannot. The update after it leaves the field out,
  // and the mark has to survive that.
  ASSERT_TRUE(store_->patch(id, [](ScheduledTask& s) { s.run_started_at = "2002-02-02T00:00:00+00:00"; }));
  t.erase("runStartedAt");
  ok("task_update", {{"task", t}});
  EXPECT_EQ(store_->get(id)->run_started_at, "2002-02-02T00:00:00+00:00");
  t["schedule"] = every(5);
  EXPECT_EQ(refusal("task_update", {{"task", t}}), "Interval must be at least 15 minutes.");
}

TEST_F(SchedulerFixture, EditRules) {
  const std::string id = create(daily());
  ASSERT_TRUE(store_->patch(id, [](ScheduledTask& t) { t.model = "keep"; }));
  const std::string prompt(60, 'p');
  // The title is blank once trimmed, so the first 48 characters of the trimmed prompt take its
  // place.
  auto e =
      ok("task_edit", {{"id", id}, {"title", " \t "}, {"prompt", "  " + prompt + "\n"}, {"schedule", daily("10:30")}});
  EXPECT_EQ(e["title"], prompt.substr(0, 48));
  EXPECT_EQ(e["prompt"], prompt);
  EXPECT_EQ(e["model"], "keep");
  EXPECT_EQ(e["schedule"]["rule"]["atTime"], "10:30");
  EXPECT_NE(e["nextRunAt"].get<std::string>().find("T10:30:00+00:00"), std::string::npos);

  // A null model counts as left out and keeps the stored one. Of the calls below, " m " is stored
  // with its spaces, and a blank one clears the model to null.
  e = ok("task_edit", {{"id", id}, {"title", " Title "}, {"prompt", "p"}, {"schedule", daily()}, {"model", nullptr}});
  EXPECT_EQ(e["title"], "Title");
  EXPECT_EQ(e["model"], "keep");
  e = ok("task_edit", {{"id", id}, {"title", "t"}, {"prompt", "p"}, {"schedule", daily()}, {"model", " m "}});
  EXPECT_EQ(e["model"], " m ");
  e = ok("task_edit", {{"id", id}, {"title", "t"}, {"prompt", "p"}, {"schedule", daily()}, {"model", "  "}});
  EXPECT_TRUE(e["model"].is_null());

  // An edit of a disabled task gives it no next run, unlike task_update, which computes one
  // whatever the flag says.
  ok("task_set_enabled", {{"id", id}, {"enabled", false}});
  e = ok("task_edit", {{"id", id}, {"title", "t"}, {"prompt", "p"}, {"schedule", daily()}});
  EXPECT_TRUE(e["nextRunAt"].is_null());

  // The order of the checks decides the sentence.
  EXPECT_EQ(refusal("task_edit", {{"id", "x"}, {"title", "t"}, {"prompt", " "}, {"schedule", every(1)}}),
            "Interval must be at least 15 minutes.");
  // Each of these calls mends the fault that the one before was refused for: the schedule is
  // checked first, then the prompt, then the id.
  EXPECT_EQ(refusal("task_edit", {{"id", "x"}, {"title", "t"}, {"prompt", " "}, {"schedule", daily()}}),
            "Prompt can't be empty.");
  EXPECT_EQ(refusal("task_edit", {{"id", "x"}, {"title", "t"}, {"prompt", "p"}, {"schedule", daily()}}),
            "Task not found.");
  // Here the id comes first: an unknown task with an empty prompt is reported as not found.
  EXPECT_EQ(refusal("task_set_prompt", {{"id", "x"}, {"prompt", ""}}), "Task not found.");
  // U+3000 is the ideographic space, so trimming has to know blanks beyond ASCII.
  EXPECT_EQ(refusal("task_set_prompt", {{"id", id}, {"prompt", "\u3000"}}), "Prompt can't be empty.");
  const auto before = store_->get(id);
  auto p = ok("task_set_prompt", {{"id", id}, {"prompt", " new "}});
  EXPECT_EQ(p["prompt"], "new");
  EXPECT_EQ(p["title"], before->title);
  // A new prompt leaves the next run alone. The task is still disabled from above, so null is
  // expected.
  EXPECT_EQ(p["nextRunAt"],
            before->next_run_at ? commands::Json(before->next_run_at->text()) : commands::Json(nullptr));
}

TEST_F(SchedulerFixture, EnableDisableAndDelete) {
  const std::string id = create(once("2020-01-01T00:00:00Z"));
  // Puts the task in the state of a one-off that has no run left and has failed three times, so
  // that the calls below show what they reset.
  ASSERT_TRUE(store_->patch(id, [](ScheduledTask& t) {
    t.consecutive_failures = 3;
    t.next_run_at.reset();
  }));
  EXPECT_TRUE(ok("task_set_enabled", {{"id", id}, {"enabled", false}}).is_null());
  EXPECT_EQ(store_->get(id)->consecutive_failures, 0u);
  EXPECT_FALSE(store_->get(id)->next_run_at);
  ok("task_set_enabled", {{"id", id}, {"enabled", true}});
  EXPECT_EQ(store_->get(id)->next_run_at,
            StoredInstant::read("2020-01-01T00:00:00+00:00"));  // its run time back, though past

  const auto before = store_->all();
  // Unlike an edit, switching or deleting an unknown task is accepted with null and changes
  // nothing.
  EXPECT_TRUE(ok("task_set_enabled", {{"id", "nope"}, {"enabled", true}}).is_null());
  EXPECT_TRUE(ok("task_delete", {{"id", "nope"}}).is_null());
  EXPECT_EQ(store_->all(), before);
  ok("task_delete", {{"id", id}});
  EXPECT_TRUE(store_->all().empty());
  EXPECT_EQ(read_file(store_->path()), "[]");
}

TEST_F(SchedulerFixture, SettingsFileAndLaunchAtLogin) {
  EXPECT_EQ(base::dump(ok("tasks_get_settings")), R"({"launchAtLogin":false})");
  // The unknown key "other" is accepted but does not reach the file.
  EXPECT_TRUE(ok("tasks_set_settings", {{"newSettings", {{"launchAtLogin", true}, {"other", 1}}}}).is_null());
  EXPECT_EQ(read_file(dir_ / kSettingsFileName), "{\n  \"launchAtLogin\": true\n}");
  EXPECT_EQ(base::dump(ok("tasks_get_settings")), R"({"launchAtLogin":true})");
  // One change of the setting makes one call to the launch function, with the new value.
  EXPECT_EQ(launch_calls_, std::vector<bool>{true});
  EXPECT_NE(refusal("tasks_set_settings", {{"newSettings", {{"launchAtLogin", "yes"}}}}), "(accepted)");

  // Text that does not read cleanly as settings counts as off instead of failing the load: a
  // string for the flag, a second value after the object, or the flag given twice, even with the
  // same value. Unknown keys and trailing white space do no harm.
  struct C {
    const char* text;
    bool expected;
  } cases[] = {
      {"{\"launchAtLogin\": true, \"x\": [1]}", true}, {"{}", false},
      {"{\"launchAtLogin\": \"true\"}", false},        {"{\"launchAtLogin\": true} {}", false},
      {"{\"launchAtLogin\": true}\r\n\t ", true},      {"{\"launchAtLogin\": true, \"launchAtLogin\": true}", false},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "s.json";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before load reads it.
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(SettingsState::load(path, nullptr)->get().launch_at_login, c.expected) << c.text;
  }
}

TEST_F(SchedulerFixture, AutostartEntryFollowsTheSettingAtEveryStart) {
  using qova::shell::plugins::autostart::LaunchAtLogin;
  // The environment given points into the test's folder, so the login entries of whoever runs the
  // test stay untouched.
  LaunchAtLogin entry({"ai.qova.test", "Qova", "/usr/bin/true", {}},
                      base::env_from_map({{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"HOME", dir_.string()}}));
  ASSERT_TRUE(entry.enable());  // a stale entry from an earlier run
  auto apply = [&entry](bool on) { (void)(on ? entry.enable() : entry.disable()); };
  const auto path = dir_ / "app" / kSettingsFileName;
  SettingsState::load(path, apply)->apply_launch_at_login();  // no settings file: off
  EXPECT_FALSE(*entry.is_enabled());

  auto settings = SettingsState::load(path, apply);
  // Saves the setting and applies it at once. The entry is then removed behind its back, and the
  // next start has to put it back from the file.
  settings->set({true});
  EXPECT_TRUE(*entry.is_enabled());
  (void)entry.disable();
  SettingsState::load(path, apply)->apply_launch_at_login();  // the file says on
  EXPECT_TRUE(*entry.is_enabled());
  settings->set({false});
  EXPECT_FALSE(*entry.is_enabled());
}

TEST_F(SchedulerFixture, ActiveUserFile) {
  EXPECT_TRUE(ok("tasks_set_active_user", {{"userId", " u1 "}}).is_null());
  // The file keeps the id exactly as given; trimming is left to the reader.
  EXPECT_EQ(read_file(user_->path), " u1 ");
  EXPECT_EQ(read_active_user(user_->path), "u1");
  // Signing out empties the file instead of removing it, and an empty file reads as no user.
  ok("tasks_set_active_user", {{"userId", nullptr}});
  EXPECT_TRUE(fs::exists(user_->path));
  EXPECT_EQ(read_file(user_->path), "");
  EXPECT_EQ(read_active_user(user_->path), std::nullopt);
  EXPECT_NE(refusal("tasks_set_active_user", {{"userId", 5}}), "(accepted)");
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler::testing
