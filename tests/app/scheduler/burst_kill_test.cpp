// A burst of due tasks in a scheduler process of its own, stopped at
// several points of the burst (SIGKILL, or the quit the app makes) and
// started again on the same data folder, against a fake chat server that
// counts the requests and holds the answers while a stop is made, so that
// each stop comes with every run permit on a request that went out.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/peer_server.h"
#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "src/scheduler/engine.h"
#include "src/scheduler/settings.h"
#include "src/scheduler/setup.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace qova_desktop_app_lib::scheduler::testing {
namespace {

namespace base = qova::base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qova::peers::CannedResponse;
using qova::peers::PeerServer;

constexpr const char* kDirVar = "QOVA_TEST_SCHEDULER_DIR";
constexpr const char* kOriginVar = "QOVA_TEST_SCHEDULER_ORIGIN";
// "<step>:<n>": the child saves the task file and ends at once (as a kill
// would) the n-th time a run reaches that step.
constexpr const char* kExitAtVar = "QOVA_TEST_SCHEDULER_EXIT_AT";
// A file whose appearance makes the child quit as the app does.
constexpr const char* kQuitFile = "quit-now";
constexpr const char* kUser = "u1";

bool idle(const Runner& runner, const std::vector<ScheduledTask>& tasks) {
  for (const auto& t : tasks)
    if (runner.in_flight()->count(t.id) > 0) return false;
  return true;
}

// The child: the scheduler as start-up wires it, on the folder given, until
// nothing is due and no run is in flight. Runs only when the kill test
// starts it.
TEST(SchedulerProcess, RunsTheDueTasksOfTheFolderGiven) {
  const char* dir = std::getenv(kDirVar);
  const char* origin = std::getenv(kOriginVar);
  if (!dir || !origin) GTEST_SKIP() << "the child of SchedulerKill.EveryOccurrenceEndsWithOneRecord";
  auto store = open_task_store(dir);
  qova::net::ClientOptions co;
  co.timeout = kRunRequestLimit;
  co.use_endpoint_network = false;
  RunnerOptions ro;
  ro.store = store;
  ro.client = qova::net::HttpClient::create(co).value();
  ro.origins = ApiOrigins{origin, origin};
  ro.local_zone = "UTC";
  ro.sleep = [](std::chrono::seconds) {};
  ro.api_key = [] { return Result<std::string>("key"); };
  if (const char* exit_at = std::getenv(kExitAtVar)) {
    const std::string spec = exit_at;
    const auto colon = spec.find(':');
    ro.at_step = [store, step = spec.substr(0, colon), n = std::stoi(spec.substr(colon + 1)),
                  seen = std::make_shared<std::atomic<int>>(0)](std::string_view at) {
      if (at != step || ++*seen != n) return;
      // Whatever the store holds in memory at this instant goes to the file
      // before the end, as its writer may take it there at any moment.
      (void)store->persist();
      std::_Exit(9);
    };
  }
  auto runner = std::make_shared<Runner>(std::move(ro));
  EngineOptions eo;
  eo.store = store;
  eo.active_user_path = fs::path(dir) / kActiveUserFileName;
  eo.runner = runner;
  eo.wake = std::make_shared<SchedulerState>();
  eo.api_key = [](const qova::rt::CancelToken&) { return Result<std::string>("key"); };
  Engine engine(std::move(eo));
  const auto until = std::chrono::steady_clock::now() + 100s;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(fs::path(dir) / kQuitFile)) {
      runner->quit();
      std::_Exit(0);
    }
    engine.pass();
    std::this_thread::sleep_for(20ms);  // the scheduler's pace, quicker than its minute
    auto tasks = store->all();
    if (idle(*runner, tasks) && due_tasks(tasks, std::string(kUser), base::now()).empty()) {
      runner->quit();  // the last outcomes reach the file
      std::_Exit(0);
    }
  }
  std::_Exit(3);
}

pid_t spawn_child(const fs::path& dir, const std::string& origin, const std::string& exit_at = "") {
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SchedulerProcess.RunsTheDueTasksOfTheFolderGiven";
  std::vector<char*> args{self.data(), filter.data(), nullptr};
  std::string dir_var = std::string(kDirVar) + "=" + dir.string();
  std::string origin_var = std::string(kOriginVar) + "=" + origin;
  std::string exit_var = std::string(kExitAtVar) + "=" + exit_at;
  std::vector<char*> env{dir_var.data(), origin_var.data()};
  if (!exit_at.empty()) env.push_back(exit_var.data());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), env.data()) == 0 ? pid : -1;
}

// The child's exit status, or -1 when it was still running after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int code = -1;
  const bool ended = qova::testing::wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return true;
      },
      limit, 10ms);
  if (ended) return code;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

ScheduledTask burst_task(int i, const std::string& due) {
  ScheduledTask t;
  t.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  t.title = fmt::format("Task {}", i);
  t.prompt = "Summarise my inbox";
  t.agent_id = "agent";
  t.org_id = "org";
  t.user_id = kUser;
  if (i % 2) {
    t.schedule = Once{due};
  } else {
    RecurrenceRule rule;
    rule.at_time = "09:00";
    rule.tz = "UTC";
    t.schedule = Recurring{rule};
  }
  t.next_run_at = StoredInstant::read(due);
  t.source = "chat";
  t.created_at = t.updated_at = due;
  return t;
}

// The chat server's answers, held from a given request on while a stop is
// made.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t seen = 0;
  std::size_t hold_from = SIZE_MAX;
  std::set<std::string> held;  // the tasks whose requests wait

  CannedResponse answer(const std::string& task) {
    std::unique_lock lock(mutex);
    if (++seen >= hold_from) {
      held.insert(task);
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return hold_from == SIZE_MAX; });
    }
    return CannedResponse::text(200, R"({"type":"text-delta","textDelta":"Done."})");
  }
  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return held.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    hold_from = SIZE_MAX;
    held.clear();
    cv.notify_all();
  }
};

// The tasks marked as started: in the task file, or in the run journal's
// starts not retired (what the next start records as interrupted).
std::set<std::string> marked(const fs::path& dir) {
  std::set<std::string> ids;
  if (auto stored = tasks_from_text(base::read_file(dir / kTaskFileName, 1 << 26).value_or("")))
    for (const auto& t : *stored)
      if (t.run_started_at) ids.insert(t.id);
  for (const auto& s : RunJournal::read(dir / "scheduled-tasks.json.runs").live) ids.insert(s.task);
  return ids;
}

// The peer's requests, by task.

// The requests by task; a request whose body was cut short by the end of
// the process (its task unknown) counts under "".
std::map<std::string, int> requests_by_task(const PeerServer& peer) {
  std::map<std::string, int> requests;
  for (const auto& r : peer.requests()) {
    const auto body = base::read_json(r.body);
    if (body && body->is_object() && body->contains("threadId"))
      ++requests[(*body)["threadId"].get<std::string>().substr(5)];
    else
      ++requests[""];
  }
  return requests;
}

// `n` tasks due at `due` in the folder, signed in as their user.
std::vector<ScheduledTask> put_burst(const fs::path& dir, int n, const std::string& due) {
  std::vector<ScheduledTask> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(burst_task(i, due));
  EXPECT_TRUE(base::write_file_atomic(dir / kTaskFileName, tasks_to_pretty_text(tasks)));
  write_active_user(dir / kActiveUserFileName, std::string(kUser));
  return tasks;
}

std::unique_ptr<PeerServer> plain_peer() {
  qova::peers::PeerOptions po;
  po.tls = false;
  return PeerServer::start(po).value();
}

// Runs a last child on the folder to its end, stops the peer and gives the
// tasks as stored then.
std::vector<ScheduledTask> finish_burst(const fs::path& dir, PeerServer& peer) {
  const pid_t last = spawn_child(dir, peer.origin());
  EXPECT_GT(last, 0);
  EXPECT_EQ(wait_exit(last, 110s), 0);
  peer.stop();
  return tasks_from_text(base::read_file(dir / kTaskFileName, 1 << 26).value_or(""))
      .value_or(std::vector<ScheduledTask>{});
}

TEST(SchedulerKill, EveryOccurrenceEndsWithOneRecord) {
  const qova::testing::TempDir tmp("qova-sched-kill");
  const fs::path dir = tmp.path();
  const std::string due = time_text(base::now().plus(-30s));
  const auto tasks = put_burst(dir, 200, due);
  auto peer = plain_peer();
  Gate gate;
  peer->on("POST", "/chat/stream/*", [&](const qova::peers::RecordedRequest& r) {
    return gate.answer(r.json()["threadId"].get<std::string>().substr(5));
  });

  // Stops through the burst: after this many more requests, killed or quit.
  const std::vector<std::pair<std::size_t, bool>> stops{{1, false}, {30, true}, {40, false}, {50, true}, {50, false}};
  int interrupted_expected = 0;
  for (const auto& [after, quit] : stops) {
    SCOPED_TRACE(fmt::format("{} after {} more requests", quit ? "quit" : "kill", after));
    {
      std::lock_guard lock(gate.mutex);
      gate.hold_from = gate.seen + after;
    }
    const pid_t pid = spawn_child(dir, peer->origin());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(gate.wait_held(kRunPermits));
    std::set<std::string> held;
    {
      std::lock_guard lock(gate.mutex);
      held = gate.held;
    }
    if (quit) {
      ASSERT_TRUE(base::write_file_atomic(dir / kQuitFile, ""));
      EXPECT_EQ(wait_exit(pid, 60s), 0);
      fs::remove(dir / kQuitFile);
    } else {
      // The outcomes of the runs answered before the hold reach the file,
      // as they do while the process runs on.
      qova::testing::wait_until([&] { return std::ranges::includes(held, marked(dir)); }, 10s, 10ms);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Marked: only runs whose requests went out, at most one per permit.
    const auto marks = marked(dir);
    EXPECT_LE(marks.size(), kRunPermits);
    EXPECT_TRUE(std::ranges::includes(held, marks)) << fmt::format("{}", fmt::join(marks, " "));
    interrupted_expected += static_cast<int>(marks.size());
    // An occurrence not started is still due, unmarked and unrecorded.
    const auto requests = requests_by_task(*peer);
    const auto on_disk = tasks_from_text(*base::read_file(dir / kTaskFileName, 1 << 26)).value();
    for (const auto& t : on_disk) {
      if (requests.contains(t.id)) continue;
      EXPECT_EQ(t.next_run_at, StoredInstant::read(due)) << t.id;
      EXPECT_FALSE(t.last_run) << t.id;
    }
    gate.release();
  }
  const auto stored = finish_burst(dir, *peer);
  auto requests = requests_by_task(*peer);
  ASSERT_EQ(stored.size(), tasks.size());
  int interrupted = 0;
  for (const auto& t : stored) {
    SCOPED_TRACE(t.id);
    // One record per occurrence: its outcome, or the skip of a run the
    // stop cut short after its request went out; never a second request.
    ASSERT_TRUE(t.last_run);
    EXPECT_FALSE(t.run_started_at);
    EXPECT_EQ(requests[t.id], 1);
    if (t.last_run->status == "success") {
      EXPECT_EQ(t.run_count, 1u);
    } else {
      EXPECT_EQ(t.last_run->status, "skipped");
      EXPECT_EQ(t.last_run->error, kInterruptedRecord);
      EXPECT_EQ(t.run_count, 0u);
      ++interrupted;
    }
    if (std::holds_alternative<Once>(t.schedule))
      EXPECT_FALSE(t.next_run_at);
    else
      EXPECT_GT(*t.next_run_at->instant(), base::now());
  }
  EXPECT_EQ(interrupted, interrupted_expected);
  EXPECT_TRUE(marked(dir).empty());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A process that ends just before a run's request is made, with the task
// file written at that instant, leaves that run unmarked and its
// occurrence due: a mark at the next start is only ever that of a request
// that went out. Stopped at several runs of a burst, one after another on
// the same folder.
TEST(SchedulerKill, AnEndBeforeTheRequestMarksNothing) {
  const qova::testing::TempDir tmp("qova-sched-kill-step");
  const fs::path dir = tmp.path();
  const std::string due = time_text(base::now().plus(-30s));
  const auto tasks = put_burst(dir, 300, due);
  auto peer = plain_peer();
  // The other runs go on while the file is written at the end.
  peer->on("POST", "/chat/stream/*", [&](const qova::peers::RecordedRequest&) {
    return CannedResponse::text(200, R"({"type":"text-delta","textDelta":"Done."})");
  });

  // Runs whose request went out but was cut short with the process, before
  // its body reached the peer (the other runs go on meanwhile).
  std::set<std::string> cut;
  // The n-th run of each process to hold its permit is the last one.
  for (int n : {1, 2, 3, 5, 1}) {
    SCOPED_TRACE(fmt::format("ended at the permit of run {}", n));
    const pid_t pid = spawn_child(dir, peer->origin(), fmt::format("permit:{}", n));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_exit(pid, 60s), 9);
    const auto requests = requests_by_task(*peer);
    for (const auto& id : marked(dir))
      if (!requests.contains(id)) cut.insert(id);
    EXPECT_LE(cut.size(), static_cast<std::size_t>(requests.contains("") ? requests.at("") : 0))
        << fmt::format("marked, never requested: {}", fmt::join(cut, " "));
    const auto on_disk = tasks_from_text(*base::read_file(dir / kTaskFileName, 1 << 26)).value();
    for (const auto& t : on_disk) {
      if (requests.contains(t.id) || cut.contains(t.id)) continue;
      EXPECT_EQ(t.next_run_at, StoredInstant::read(due)) << t.id;
      EXPECT_FALSE(t.last_run) << t.id;
      EXPECT_FALSE(t.run_started_at) << t.id;
    }
  }
  const auto stored = finish_burst(dir, *peer);
  // Every occurrence ran once; those cut short after their request went
  // out are recorded interrupted, none other is.
  auto requests = requests_by_task(*peer);
  ASSERT_EQ(stored.size(), tasks.size());
  for (const auto& t : stored) {
    SCOPED_TRACE(t.id);
    ASSERT_TRUE(t.last_run);
    EXPECT_EQ(requests[t.id], cut.contains(t.id) ? 0 : 1);
    if (t.last_run->status != "success") {
      EXPECT_EQ(t.last_run->error, kInterruptedRecord);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler::testing
