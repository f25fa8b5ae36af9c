/*
 * Runs due and on-demand tasks against a local chat server and checks what is sent, stored and
 * announced. A pass takes the due occurrences of the active user and hands them to the runner,
 * whose runs go on after the pass returns, so tests of scheduled runs wait for the outcome or the
 * request before they look. task_run_now instead answers with the result of its run. In both cases
 * an outcome goes to the store and its file first and is announced as an event after that, and a
 * failed write sends no completed event.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/base/log.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::scheduler::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(SchedulerFixture, DueTaskRunsOnceAndRecordsSuccess) {
  set_user("u1");
  const std::string due_at = ago(60s);
  const std::string id = create(once(due_at));
  ASSERT_FALSE(id.empty());
  // The answer is one JSON object per line. The text pieces are joined as they stand, "Hello " and
  // "world" giving the summary "Hello world".
  peer_->enqueue(CannedResponse::text(
      200, "{\"type\":\"text-delta\",\"textDelta\":\"Hello \"}\n{\"type\":\"text-delta\",\"textDelta\":\"world\"}\n"));
  engine_->pass();
  auto t = wait_for_outcome(id);
  ASSERT_TRUE(t && t->last_run);
  EXPECT_EQ(t->last_run->status, "success");
  EXPECT_EQ(t->last_run->summary, "Hello world");
  EXPECT_EQ(t->last_run->thread_id, "task-" + id);
  EXPECT_EQ(t->run_count, 1u);
  EXPECT_FALSE(t->next_run_at);  // the one-off occurrence is consumed

  ASSERT_EQ(peer_->request_count(), 1u);
  const auto req = peer_->requests()[0];
  EXPECT_EQ(req.method, "POST");
  // The agent id "agent 1" is percent-encoded for the path, while the event further down carries
  // it as it is.
  EXPECT_EQ(req.path, "/chat/stream/agent%201");
  EXPECT_EQ(req.query, "channel=web");
  EXPECT_EQ(req.header("authorization"), "Bearer key-1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(
      req.body,
      R"({"clientContext":{"timezone":"Europe/Berlin"},"messages":[{"text":"Summarise my inbox","type":"text"}],"orgId":"org","threadId":"task-)" +
          id + R"("})");

  // The run's two events, "tasks:completed" first, with sorted keys.
  auto ev = events();
  auto completed = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.first == kCompletedEvent; });
  ASSERT_NE(completed, ev.end());
  EXPECT_EQ(
      base::dump(completed->second),
      R"({"agentId":"agent 1","needsApproval":false,"needsClarification":false,"orgId":"org","status":"success","summary":"Hello world","taskId":")" +
          id + R"(","title":"Daily digest","userId":"u1"})");
  // The search starts at the completed event, so a changed event that came before it does not
  // count.
  EXPECT_NE(std::find_if(completed, ev.end(), [](auto& e) { return e.first == kChangedEvent; }), ev.end());

  // The occurrence was consumed when it was taken, so further passes find nothing due and send
  // nothing.
  engine_->pass();
  engine_->pass();
  EXPECT_EQ(peer_->request_count(), 1u);
}

TEST_F(SchedulerFixture, GracePeriodsDecideRunOrMissed) {
  set_user("u1");
  // The rows lie on both sides of the lateness allowed. A daily task still runs at 90 minutes and
  // is missed at 3 hours; a one-off runs at 23 hours and is missed at 25. For an interval the
  // allowance depends on its length: 16 minutes is too late for one of 15 minutes, 59 is not for
  // one of 120.
  struct C {
    commands::Json schedule;
    std::chrono::seconds late;
    bool runs;
  } cases[] = {
      {daily(), 90min, true},    {daily(), 3h, false},        {every(15), 16min, false},
      {every(120), 59min, true}, {once(ago(23h)), 23h, true}, {once(ago(25h)), 25h, false},
  };
  std::vector<std::string> ids;
  for (auto& c : cases) {
    ids.push_back(create(c.schedule));
    // A recurring task is created with a next run in the future, so the lateness has to be written
    // over it.
    set_next_run(ids.back(), ago(c.late));
  }
  const std::string other = create(daily(), "u2");
  set_next_run(other, ago(60s));
  engine_->pass();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto t = wait_for_outcome(ids[i]);
    ASSERT_TRUE(t && t->last_run) << i;
    if (cases[i].runs) {
      EXPECT_EQ(t->last_run->status, "success") << i;
    } else {
      EXPECT_EQ(t->last_run->status, "skipped") << i;
      EXPECT_EQ(t->last_run->error, kMissedRecord) << i;
      // A missed occurrence is recorded in the same change that updates the task, so both times
      // are equal.
      EXPECT_EQ(t->last_run->at, t->updated_at) << i;
      EXPECT_EQ(t->run_count, 0u) << i;
    }
    // Recurring tasks move on past now; one-off ones end.
    if (t->next_run_at)
      EXPECT_GT(*t->next_run_at->instant(), base::now()) << i;
    else
      EXPECT_TRUE(std::holds_alternative<Once>(t->schedule)) << i;
  }
  // The three rows that run: the daily one 90 minutes late, the two-hour interval and the one-off
  // 23 hours late.
  EXPECT_EQ(peer_->request_count(), 3u);
  EXPECT_FALSE(store_->get(other)->last_run);  // another user's task is never due
}

TEST_F(SchedulerFixture, WithoutAKeyNothingIsTakenAndPassesComeEverySecond) {
  set_user("u1");
  const std::string id = create(daily());
  const std::string due = ago(10s);
  set_next_run(id, due);
  key_.reset();
  engine_->pass();
  // The occurrence has to stay exactly as it was. Taking it without a key would use it up with no
  // run to show for it.
  EXPECT_EQ(store_->get(id)->next_run_at, StoredInstant::read(due));
  EXPECT_FALSE(store_->get(id)->last_run);
  // A due task that could not be taken brings the wait down to its least, so the loop tries again
  // soon after a key appears.
  EXPECT_EQ(engine_->until_next(), 1s);
  EXPECT_EQ(peer_->request_count(), 0u);

  key_ = "key-2";
  engine_->pass();
  auto t = wait_for_outcome(id);
  EXPECT_EQ(t->last_run->status, "success");
  EXPECT_EQ(peer_->requests().at(0).header("authorization"), "Bearer key-2");
}

// The wait is 60 seconds when there is no run to wait for and never less than 1 second. It may
// exceed 60 when the earliest run is further off.
TEST_F(SchedulerFixture, WaitUntilTheEarliestRunOfTheActiveUser) {
  EXPECT_EQ(engine_->until_next(), 60s);  // no task
  const std::string id = create(daily());
  EXPECT_EQ(engine_->until_next(), 60s);  // no active user
  // White space around the id in the user file is ignored.
  set_user("  u1\n");
  set_next_run(id, time_text(base::now().plus(600s)));
  auto wait = engine_->until_next();
  // A range, because time passes between setting the run and asking for the wait.
  EXPECT_GT(wait, 590s);
  EXPECT_LE(wait, 600s);
  // Half a second is raised to the least wait of 1 second.
  set_next_run(id, time_text(base::now().plus(500ms)));
  EXPECT_EQ(engine_->until_next(), 1s);
  // A run time that cannot be read counts as none, so the wait goes back to 60 seconds.
  set_next_run(id, "soon");
  EXPECT_EQ(engine_->until_next(), 60s);
}

TEST_F(SchedulerFixture, SettingTheActiveUserWakesTheLoop) {
  const std::string id = create(once(ago(5s)));
  // The loop runs on a thread of its own until this token is cancelled. Its first pass finds no
  // active user, so the due task stays unsent until the command below sets one and wakes the loop.
  qova::rt::CancelToken stop;
  std::thread loop([&] { engine_->run_loop(stop); });
  std::this_thread::sleep_for(200ms);  // the loop is now waiting its 60 s
  EXPECT_EQ(peer_->request_count(), 0u);
  const auto asked = std::chrono::steady_clock::now();
  ok("tasks_set_active_user", {{"userId", "u1"}});
  const bool ran = peer_->wait_for_requests(1, 20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  // Stop and join come before the assert: a failed ASSERT leaves the function at once, and
  // destroying a thread that is still joinable ends the whole program.
  stop.cancel();
  loop.join();
  ASSERT_TRUE(ran);
  EXPECT_LT(took, 20s);  // far below the 60 s it would otherwise wait
  // The request has arrived but its run may still be recording, so the test waits for the outcome
  // before it ends.
  wait_for_outcome(id);
}

TEST_F(SchedulerFixture, SignedOutAnswerRecordsSkippedAndOnlyChanged) {
  set_user("u1");
  const std::string id = create(once(ago(5s)));
  peer_->enqueue(CannedResponse::text(401, "nope"));
  engine_->pass();
  auto t = wait_for_outcome(id);
  ASSERT_TRUE(t && t->last_run);
  // A 401 means that the user is signed out, not that the task failed, so the run is recorded as
  // skipped, without a thread id and without a completed event.
  EXPECT_EQ(t->last_run->status, "skipped");
  EXPECT_EQ(t->last_run->error, kSignedOutRecord);
  EXPECT_FALSE(t->last_run->thread_id);
  auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), kCompletedEvent), 0);
  EXPECT_GE(std::count(names.begin(), names.end(), kChangedEvent), 1);

  // The same answer for a task deleted meanwhile leaves no trace.
  auto gone = *t;
  gone.id = "deleted";
  peer_->enqueue(CannedResponse::text(401, "nope"));
  const std::size_t before = events().size();
  // The runner is called directly with a task that the store does not hold. The caller still gets
  // the plain error, but there is no task to record it on and no event is sent.
  auto r = runner_->run_and_record(gone, "k");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.error, "HTTP 401: nope");
  EXPECT_EQ(events().size(), before);
}

TEST_F(SchedulerFixture, FiveRefusedRunsDisableTheTask) {
  const std::string id = create(daily());
  // A 404 is a refusal that a retry would not change, so each run makes a single request and never
  // pauses.
  peer_->set_default(CannedResponse::text(404, "no agent"));
  for (int i = 1; i <= 5; ++i) {
    auto r = ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
    EXPECT_EQ(base::dump(r),
              R"({"status":"error","error":"HTTP 404: no agent","needsClarification":false,"needsApproval":false})");
    auto t = store_->get(id);
    EXPECT_EQ(t->consecutive_failures, static_cast<unsigned>(i));
    // The task stays enabled through the fourth failure in a row and is switched off by the fifth.
    // Runs on demand still go through the same counting.
    EXPECT_EQ(t->enabled, i < 5) << i;
    EXPECT_EQ(t->last_run->summary, std::nullopt);
    EXPECT_EQ(t->last_run->error, "HTTP 404: no agent");
  }
  EXPECT_EQ(peer_->request_count(), 5u);
  EXPECT_TRUE(sleeps_.empty());
  // Switching the task on again clears the count; otherwise the next refusal would switch it off
  // at once.
  ok("task_set_enabled", {{"id", id}, {"enabled", true}});
  EXPECT_EQ(store_->get(id)->consecutive_failures, 0u);
}

TEST_F(SchedulerFixture, PassingFailuresAreRetriedAfterPauses) {
  const std::string id = create(daily());
  // A 429 is worth another try: the run pauses 30 seconds and the second request succeeds. The
  // pauses are collected in sleeps_, so the test does not wait for them.
  peer_->enqueue(CannedResponse::text(429, "slow down"));
  peer_->enqueue(CannedResponse::text(200, "{\"type\":\"text-delta\",\"textDelta\":\"ok\"}"));
  auto r = ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["summary"], "ok");
  EXPECT_EQ(peer_->request_count(), 2u);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{30s}));

  peer_->clear_requests();
  sleeps_.clear();
  // Three answers use up the attempts of one run: pauses of 30 and 60 seconds lie between them,
  // and after the third the run gives up. The error is the bare status, without the body that a
  // 404 brings along.
  for (int i = 0; i < 3; ++i) peer_->enqueue(CannedResponse::text(503, "down"));
  r = ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  EXPECT_EQ(r["error"], "HTTP 503");
  EXPECT_EQ(peer_->request_count(), 3u);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{30s, 60s}));
  EXPECT_EQ(store_->get(id)->consecutive_failures, 0u);  // passing failures are not counted
}

TEST_F(SchedulerFixture, AnswerOutcomes) {
  const std::string id = create(daily());
  // An empty answer is a success with an empty summary. An error line counts only if its error is
  // a string and no text came before it, so the number 5 and the late error leave a success. A
  // text ending in a question mark asks for clarification, unless an approval is pending, which
  // takes its place. Lines may end in CR LF.
  struct C {
    std::string body;
    std::string expected;
  } cases[] = {
      {"", R"({"status":"success","summary":"","needsClarification":false,"needsApproval":false})"},
      {"{\"type\":\"error\",\"error\":\"quota\"}",
       R"({"status":"error","error":"quota","needsClarification":false,"needsApproval":false})"},
      {"{\"type\":\"error\",\"error\":5}",
       R"({"status":"success","summary":"","needsClarification":false,"needsApproval":false})"},
      {"{\"type\":\"text-delta\",\"textDelta\":\"Shall I?\"}\r\n{\"type\":\"error\",\"error\":\"late\"}\r\n",
       R"({"status":"success","summary":"Shall I?","needsClarification":true,"needsApproval":false})"},
      {"{\"type\":\"approval-required\"}\n{\"type\":\"text-delta\",\"textDelta\":\"Waiting?\"}",
       R"({"status":"success","summary":"Waiting?","needsClarification":false,"needsApproval":true})"},
  };
  for (const auto& c : cases) {
    peer_->enqueue(CannedResponse::text(200, c.body));
    EXPECT_EQ(base::dump(ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}})), c.expected) << c.body;
  }
  auto t = store_->get(id);
  // Five answers, of which the "quota" error does not count as a run.
  EXPECT_EQ(t->run_count, 4u);
  EXPECT_EQ(t->consecutive_clarifications, 0u);  // the last success asked nothing
  std::string long_text;
  // Each of these characters takes two bytes in UTF-8, 400 bytes in all. The summary keeps the
  // first 320, which are 160 whole characters, so the cut splits none.
  for (int i = 0; i < 200; ++i) long_text += "\u00fc";
  peer_->enqueue(CannedResponse::text(200, "{\"type\":\"text-delta\",\"textDelta\":\"" + long_text + "\"}"));
  auto r = ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  EXPECT_EQ(r["summary"].get<std::string>(), long_text.substr(0, 320));
}

TEST_F(SchedulerFixture, ARedirectIsNotFollowed) {
  const std::string id = create(daily());
  // The target is on the same server, so following the redirect would show as a second request.
  // The 307 is treated as a refusal instead and counts as one failure.
  peer_->enqueue(CannedResponse::redirect(307, peer_->url("/elsewhere")));
  auto r = ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error"].get<std::string>().rfind("HTTP 307: ", 0), 0u);
  EXPECT_EQ(peer_->request_count(), 1u);
  EXPECT_EQ(store_->get(id)->consecutive_failures, 1u);
}

// The checks go from the task to its owner to the key, and a refusal at any of them leaves the
// file as it was and sends nothing.
TEST_F(SchedulerFixture, RunNowRefusals) {
  const std::string id = create(once(ago(60s)));
  const std::string before = read_file(store_->path());
  EXPECT_EQ(refusal("task_run_now", {{"id", "nope"}, {"expectedUser", "u1"}}), "Task not found.");
  EXPECT_EQ(refusal("task_run_now", {{"id", id}, {"expectedUser", "u2"}}),
            "This task belongs to another account \u2014 switch accounts to run it.");
  // The key has not been asked for yet: both refusals above come before that step.
  EXPECT_EQ(key_calls_.load(), 0);
  key_.reset();
  EXPECT_EQ(refusal("task_run_now", {{"id", id}, {"expectedUser", "u1"}}), "Sign in to run this task.");
  EXPECT_EQ(read_file(store_->path()), before);
  EXPECT_EQ(peer_->request_count(), 0u);
  // Run on demand consumes a due occurrence, so the loop does not fire it again.
  key_ = "k";
  ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  EXPECT_FALSE(store_->get(id)->next_run_at);
  EXPECT_FALSE(store_->get(id)->run_started_at);  // its outcome is in
}

TEST_F(SchedulerFixture, ScheduledOccurrenceIsDroppedWhileARunIsInFlight) {
  set_user("u1");
  const std::string id = create(once(ago(60s)));
  // Held to the end of the test, so the task counts as in flight although no request is made for
  // it.
  auto claim = runner_->claim_on_demand(id);
  engine_->pass();
  std::this_thread::sleep_for(300ms);  // a while in which nothing may be sent
  EXPECT_EQ(peer_->request_count(), 0u);
  EXPECT_FALSE(store_->get(id)->next_run_at);  // consumed all the same
  EXPECT_FALSE(store_->get(id)->last_run);
}

// A pass writes to the store at two points, and each is made to fail in turn: first when it fills
// in missing run dates, then when the outcome of a run is saved.
TEST_F(SchedulerFixture, StoreFailuresAreReportedAndLeaveTasksDue) {
  set_user("u1");
  const std::string id = create(daily());
  const std::string due = ago(60s);
  set_next_run(id, due);
  const std::string unscheduled = create(daily());
  // An enabled task without a next run gives the pass a date to fill in, and so a write that can
  // fail.
  ASSERT_TRUE(store_->patch(unscheduled, [](ScheduledTask& t) { t.next_run_at.reset(); }));
  fs::create_directory(dir_ / "scheduled-tasks.json.tmp");  // every write now fails
  engine_->pass();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("Could not persist scheduled task dates: ", 0), 0u) << reports_[0];
  // The pass stops at the failed write, before it takes anything, so the due task keeps its old
  // run time.
  EXPECT_EQ(store_->get(id)->next_run_at, StoredInstant::read(due));

  fs::remove(dir_ / "scheduled-tasks.json.tmp");
  // This change has to be saved itself, which is why the obstacle is taken away for it and put
  // back after.
  ASSERT_TRUE(store_->patch(unscheduled, [](ScheduledTask& t) { t.enabled = false; }));  // nothing to fill in now
  fs::create_directory(dir_ / "scheduled-tasks.json.tmp");
  engine_->pass();
  // The run's start is kept in the run journal, so the run goes once; its
  // outcome cannot be saved and sends no event, and it is not due again.
  ASSERT_TRUE(peer_->wait_for_requests(1, 20s));
  qova::testing::wait_until([&] { return runner_->in_flight()->count(id) == 0; }, 20s);
  EXPECT_FALSE(store_->persist());  // its outcome's write has failed by then
  // Memory keeps the advanced date although the file could not be written; going back to the old
  // one would make the next pass send the request again.
  EXPECT_NE(store_->get(id)->next_run_at, StoredInstant::read(due));
  EXPECT_TRUE(store_->get(id)->run_started_at);  // recorded as interrupted at the next start
  engine_->pass();
  EXPECT_TRUE(due_tasks(store_->all(), std::string("u1"), base::now()).empty());
  EXPECT_EQ(peer_->request_count(), 1u);
  EXPECT_EQ(reports().size(), 1u);
  for (const auto& name : event_names()) EXPECT_NE(name, kCompletedEvent);
}

TEST_F(SchedulerFixture, ManyOccurrencesDueAtOnceEachRunOnce) {
  set_user("u1");
  std::vector<std::string> ids;
  // More tasks than there are run permits, so some wait their turn while the second pass looks at
  // the list.
  for (int i = 0; i < 40; ++i) ids.push_back(create(once(ago(30s))));
  engine_->pass();
  engine_->pass();  // nothing is due twice
  for (const auto& id : ids) {
    auto t = wait_for_outcome(id);
    ASSERT_TRUE(t && t->last_run) << id;
    EXPECT_EQ(t->run_count, 1u);
    EXPECT_FALSE(t->next_run_at);
  }
  EXPECT_EQ(peer_->request_count(), ids.size());
  // Every outcome reached the file before its event went out.
  auto completed = [&] {
    const auto names = event_names();
    return std::count(names.begin(), names.end(), std::string(kCompletedEvent));
  };
  // An outcome shows in the store before its event is sent, so the wait for outcomes above does
  // not cover the events.
  qova::testing::wait_until([&] { return completed() >= static_cast<long>(ids.size()); }, 20s, 10ms);
  EXPECT_EQ(completed(), static_cast<long>(ids.size()));
  EXPECT_EQ(*tasks_from_text(read_file(store_->path())), store_->all());
}

TEST_F(SchedulerFixture, ABurstTakesOnlyTheOccurrencesAboutToRun) {
  set_user("u1");
  const std::string due = ago(30s);
  std::vector<std::string> ids;
  // More tasks than run permits, all due at the same instant, so some are left without one.
  for (int i = 0; i < 20; ++i) {
    ids.push_back(create(daily()));
    set_next_run(ids.back(), due);
  }
  // Requests that are never answered keep their permits, which freezes the burst at its first
  // batch.
  peer_->set_default(CannedResponse::hang_forever());
  engine_->pass();
  ASSERT_TRUE(peer_->wait_for_requests(kRunPermits, 20s));
  // Those taken: only the runs holding a permit, marked with their start.
  auto taken = [&] {
    std::size_t n = 0;
    // Read from the file, not from memory, since the file is what a restart would find.
    const auto on_disk = tasks_from_text(read_file(store_->path())).value();
    for (const auto& t : on_disk) {
      const bool advanced = *t.next_run_at->instant() > base::now();
      // In the file an occurrence has moved on exactly when its run is marked as started. One
      // without the other would mean a lost run or a repeated one.
      EXPECT_EQ(advanced, t.run_started_at.has_value()) << t.id;
      n += advanced;
    }
    return n;
  };
  qova::testing::wait_until([&] { return taken() >= kRunPermits; }, 20s);
  std::this_thread::sleep_for(200ms);  // room for one taken too many, which must not come
  EXPECT_EQ(taken(), kRunPermits);
  EXPECT_EQ(peer_->request_count(), kRunPermits);
  // The occurrences waiting their turn are neither dropped nor started
  // twice, nor missed when their turn is long in coming.
  std::string waiting;
  // A task whose next run is still the original time has not been taken.
  for (const auto& id : ids)
    if (store_->get(id)->next_run_at == StoredInstant::read(due)) waiting = id;
  ASSERT_FALSE(waiting.empty());
  // Three hours is past what a daily task is allowed, yet this one is already waiting for a
  // permit, so the pass below must not record it as missed.
  set_next_run(waiting, ago(3h));
  engine_->pass();
  EXPECT_EQ(taken(), kRunPermits);

  peer_->stop();  // the hanging runs fail and the rest follow
  for (const auto& id : ids) {
    auto t = wait_for_outcome(id);
    ASSERT_TRUE(t && t->last_run) << id;
    EXPECT_FALSE(t->run_started_at) << id;
    // The runs may end in an error now that the server is gone, but none may be put down as
    // missed.
    EXPECT_NE(t->last_run->error, kMissedRecord) << id;
    EXPECT_GT(*t->next_run_at->instant(), base::now()) << id;
  }
}

// One thread keeps changing titles while passes read the same list. A reader must see a whole
// list, the old or the new one, and never one in the middle of a change.
TEST_F(SchedulerFixture, PassesReadTheListWhileChangesReplaceIt) {
  set_user("u1");
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(create(daily()));
  key_.reset();  // passes read the list, take nothing and run nothing
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i)
      store_->patch_later(ids[i % ids.size()], [i](ScheduledTask& t) { t.title = std::to_string(i); });
  });
  for (int i = 0; i < 300; ++i) {
    engine_->pass();
    EXPECT_GE(engine_->until_next(), 1s);
  }
  // The writer loops until it sees this flag, so it has to be set before the join.
  done = true;
  writer.join();
  EXPECT_EQ(peer_->request_count(), 0u);
}

TEST_F(SchedulerFixture, AnOutcomeThatCannotBeSavedIsUndoneAndSendsNoEvent) {
  const std::string id = create(daily());
  const auto before = store_->get(id);
  const std::string file = read_file(store_->path());
  fs::create_directory(dir_ / "scheduled-tasks.json.tmp");
  std::vector<std::string> errors;
  // The writer collects into a local vector by reference, so it is taken out again straight after
  // the run, before a check could leave the test.
  qova::log::set_writer([&](const qova::log::Record& r) {
    if (r.level == qova::log::Level::Error) errors.emplace_back(r.message);
  });
  auto r = ok("task_run_now", {{"id", id}, {"expectedUser", "u1"}});
  qova::log::set_writer(nullptr);
  EXPECT_EQ(r["status"], "success");  // the run itself happened
  // The run on demand leaves no trace in memory either: counters, last run and next run are as
  // before, in step with the file.
  EXPECT_EQ(store_->get(id), before);
  EXPECT_EQ(read_file(store_->path()), file);
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(errors.size(), 1u);  // not lost silently
  // With no event and no record, this log line is the only sign of the lost outcome, so it has to
  // name the task.
  EXPECT_NE(errors[0].find(id), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler::testing
