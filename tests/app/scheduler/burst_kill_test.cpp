// A burst of due tasks in a scheduler process of its own, killed with
// SIGKILL at several points of the burst and started again on the same
// data folder, against a fake chat server that counts the requests.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peers/peer_server.h"
#include "platform/base/atomic_file.h"
#include "src/scheduler/engine.h"
#include "src/scheduler/settings.h"
#include "src/scheduler/setup.h"
#include "support/temp_dir.h"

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
    engine.pass();
    std::this_thread::sleep_for(20ms);
    auto tasks = store->all();
    if (idle(*runner, tasks) && due_tasks(tasks, std::string(kUser), base::now()).empty()) std::_Exit(0);
  }
  std::_Exit(3);
}

pid_t spawn_child(const fs::path& dir, const std::string& origin) {
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SchedulerProcess.RunsTheDueTasksOfTheFolderGiven";
  std::vector<char*> args{self.data(), filter.data(), nullptr};
  std::string dir_var = std::string(kDirVar) + "=" + dir.string();
  std::string origin_var = std::string(kOriginVar) + "=" + origin;
  std::vector<char*> env{dir_var.data(), origin_var.data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), env.data()) == 0 ? pid : -1;
}

// The child's exit status, or -1 when it was still running after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(10ms);
  }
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
  t.next_run_at = due;
  t.source = "chat";
  t.created_at = t.updated_at = due;
  return t;
}

TEST(SchedulerKill, EveryOccurrenceEndsWithOneRecord) {
  const qova::testing::TempDir tmp("qova-sched-kill");
  const fs::path dir = tmp.path();
  const std::string due = time_text(base::now().plus(-30s));
  std::vector<ScheduledTask> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back(burst_task(i, due));
  ASSERT_TRUE(base::write_file_atomic(dir / kTaskFileName, tasks_to_pretty_text(tasks)));
  write_active_user(dir / kActiveUserFileName, std::string(kUser));

  qova::peers::PeerOptions po;
  po.tls = false;
  auto peer = PeerServer::start(po).value();
  peer->on("POST", "/chat/stream/*",
           CannedResponse::delayed(3ms, CannedResponse::text(200, R"({"type":"text-delta","textDelta":"Done."})")));

  // Kills at points through the burst: requests seen so far.
  for (std::size_t kill_after : {1u, 30u, 70u, 120u, 170u}) {
    const pid_t pid = spawn_child(dir, peer->origin());
    ASSERT_GT(pid, 0);
    peer->wait_for_requests(kill_after, 30s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const pid_t last = spawn_child(dir, peer->origin());
  ASSERT_GT(last, 0);
  ASSERT_EQ(wait_exit(last, 110s), 0);
  peer->stop();

  std::map<std::string, int> requests;
  for (const auto& r : peer->requests()) ++requests[r.json()["threadId"].get<std::string>().substr(5)];
  auto stored = tasks_from_text(*base::read_file(dir / kTaskFileName, 1 << 26));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), tasks.size());
  int interrupted = 0;
  for (const auto& t : *stored) {
    SCOPED_TRACE(t.id);
    // One record per occurrence: its outcome, or the skip of a run the
    // kill cut short; never a second request.
    ASSERT_TRUE(t.last_run);
    EXPECT_FALSE(t.run_started_at);
    EXPECT_LE(requests[t.id], 1);
    if (t.last_run->status == "success") {
      EXPECT_EQ(t.run_count, 1u);
      EXPECT_EQ(requests[t.id], 1);
    } else {
      EXPECT_EQ(t.last_run->status, "skipped");
      EXPECT_EQ(t.last_run->error, kInterruptedRecord);
      EXPECT_EQ(t.run_count, 0u);
      ++interrupted;
    }
    if (std::holds_alternative<Once>(t.schedule))
      EXPECT_FALSE(t.next_run_at);
    else
      EXPECT_GT(*base::parse_rfc3339(*t.next_run_at), base::now());
  }
  // A kill cuts short at most the runs taken ahead of their requests.
  EXPECT_LE(interrupted, 5 * static_cast<int>(kTakenAhead));
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler::testing
