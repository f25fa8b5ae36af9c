// The reaper's plan on made-up process tables, and a real sweep of copies
// of sleep and sh placed as the tool's daemon and its browser.
#include "src/browser_bridge/browser_reaper/browser_reaper.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/child.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::browser_reaper {
namespace {

using namespace std::chrono_literals;
namespace os = qova::os;

// Tests the sweep that ends tool processes left by an earlier run, in two layers. The PlanReap
// tests give hand-built process records and an Identity to the planning functions and compare the
// chosen pids and proofs, so no process is touched. The Reap test starts real children from copied
// programs, whose paths match or miss the identity, and looks at which are alive after a sweep.
// Start times matter in both: they separate an earlier run from this one, and a reused pid from
// the process that had it before.
ProcRecord row(pid_t pid, std::optional<pid_t> parent, std::string exe, std::uint64_t start = 100,
               std::vector<std::string> env = {}, std::vector<std::string> cmd = {}) {
  ProcRecord r;
  r.pid = pid;
  r.parent = parent;
  r.exe = exe;
  r.cmd = cmd.empty() ? std::vector<std::string>{exe} : cmd;
  r.environ = std::move(env);
  r.start_time = start;
  // The pid is added so that rows of the same second still differ: pid 40 at second 100 starts at
  // 100000040.
  r.start_us = start * 1000000 + static_cast<std::uint64_t>(pid);
  return r;
}

Identity identity() {
  // The daemon folder, the socket folder, the bridge script and the owner value; the rows in the
  // tests match or miss these exact strings.
  return Identity{"/inst/bin", "/data/agent-browser-run", "/res/bridge/browser-device-bridge.mjs", "qova-desktop"};
}

// Keeps the plan's order, so comparing summaries also checks that a plan is sorted by pid.
std::vector<std::pair<pid_t, OwnershipProof>> summary(const std::vector<OwnedProcess>& plan) {
  std::vector<std::pair<pid_t, OwnershipProof>> s;
  for (const auto& p : plan) s.emplace_back(p.pid, p.proof);
  return s;
}

// Pid 40 is owned by its path, 50 because its parent is 40, and 60 because its parent is 50. As
// they are listed in reverse, one walk down the table would find 40 alone; the walk has to repeat
// until nothing new turns up.
TEST(PlanReap, ProvesOwnershipAndFollowsBrowserChildrenOnly) {
  const std::vector<std::string> marker = {"QOVA_BROWSER_OWNER=qova-desktop",
                                           "AGENT_BROWSER_SOCKET_DIR=/data/agent-browser-run"};
  // The right owner with another socket folder belongs to a different installation, so the owner
  // value by itself must not be enough.
  const std::vector<std::string> other_socket = {"QOVA_BROWSER_OWNER=qova-desktop",
                                                 "AGENT_BROWSER_SOCKET_DIR=/other/run"};
  // Pid 20 matches despite the "/./" in its script path, while 21 and 41 have the right file names
  // in the wrong folders. Pid 1 and pid 99, passed below as our own, carry the full marker and
  // must still be left out.
  std::vector<ProcRecord> snapshot = {
      // listed before their parents: the browser pass walks again
      row(60, 50, "/opt/chrome/chrome_crashpad_handler"),
      row(50, 40, "/opt/google/chrome/chrome"),
      row(40, 1, "/inst/bin/agent-browser-linux-x64"),
      row(41, 1, "/other/inst/bin/agent-browser-linux-x64"),
      row(42, 41, "/opt/google/chrome/chrome"),  // parent not ours
      row(43, 1, "/usr/bin/chromium"),           // the user's own browser
      row(30, 1, "/usr/bin/sleep", 100, marker),
      row(31, 1, "/usr/bin/sleep", 100, other_socket),
      row(32, 30, "/usr/bin/sleep"),  // not of the browser family
      row(20, 1, "/usr/bin/node", 100, {}, {"node", "/res/bridge/./browser-device-bridge.mjs"}),
      row(21, 1, "/usr/bin/node", 100, {}, {"node", "/elsewhere/browser-device-bridge.mjs"}),
      row(1, 0, "/sbin/init", 100, marker),
      row(99, 1, "/usr/bin/sleep", 100, marker),  // our own process
  };
  // Carries the full marker, but without a readable exe it must stay out of the plan.
  ProcRecord unreadable = row(70, 1, "/x", 100, marker);
  unreadable.exe.reset();
  snapshot.push_back(unreadable);
  const auto plan = plan_reap(snapshot, identity(), 99, std::nullopt);
  const std::vector<std::pair<pid_t, OwnershipProof>> expected = {{20, OwnershipProof::BridgeProcess},
                                                                  {30, OwnershipProof::EnvironmentMarker},
                                                                  {40, OwnershipProof::DaemonExecutable},
                                                                  {50, OwnershipProof::BrowserFamily},
                                                                  {60, OwnershipProof::BrowserFamily}};
  EXPECT_EQ(summary(plan), expected);
}

// The limit is strict: with 200, the process of second 199 is taken and that of second 200 is not,
// since one started in the same second may belong to this run. Without a limit both are taken.
TEST(PlanReap, AtStartUpOnlyEarlierSecondsCount) {
  const std::vector<std::string> marker = {"QOVA_BROWSER_OWNER=qova-desktop",
                                           "AGENT_BROWSER_SOCKET_DIR=/data/agent-browser-run"};
  std::vector<ProcRecord> snapshot = {row(10, 1, "/usr/bin/sleep", 199, marker),
                                      row(11, 1, "/usr/bin/sleep", 200, marker)};
  EXPECT_EQ(plan_reap(snapshot, identity(), 99, 200).size(), 1u);
  EXPECT_EQ(plan_reap(snapshot, identity(), 99, std::nullopt).size(), 2u);
}

TEST(PlanReap, MergeKeepsTheSecondPlansEntryPerPid) {
  OwnedProcess a{"/a", {}, 1, 1, 5, OwnershipProof::DaemonExecutable};
  OwnedProcess b{"/b", {}, 2, 2, 5, OwnershipProof::BrowserFamily};
  OwnedProcess c{"/c", {}, 3, 3, 2, OwnershipProof::EnvironmentMarker};
  // Pid 5 is in both plans and the second one's entry, "/b", wins. The result is sorted by pid,
  // which puts 2 first although it was listed last.
  const auto merged = merge_reap_plans({a}, {b, c});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].pid, 2);
  EXPECT_EQ(merged[1].exe, "/b");
}

// A pid can pass to another process between planning and acting, so a planned target is compared
// with a fresh record before it counts as the same.
TEST(PlanReap, StillOwnedNeedsTheSameStartExeArgsAndProof) {
  const auto id = identity();
  auto fresh = row(40, 1, "/inst/bin/agent-browser-linux-x64");
  OwnedProcess target{*fresh.exe, fresh.cmd, fresh.start_time, *fresh.start_us, 40, OwnershipProof::DaemonExecutable};
  EXPECT_TRUE(target.still_owned(fresh, id));
  auto reused = fresh;
  // One microsecond is the whole difference; the start in seconds is unchanged and would not
  // reveal the reuse.
  reused.start_us = *fresh.start_us + 1;
  EXPECT_FALSE(target.still_owned(reused, id)) << "another process under the same pid";
  auto other_args = fresh;
  other_args.cmd.push_back("--x");
  EXPECT_FALSE(target.still_owned(other_args, id));
}

// The comparison works on the text alone: ".." is kept, because what it leads to can depend on
// links. The family test finds the browser's name inside the file name and ignores case, as
// "Google Chrome Helper" and "CHROMIUM-browser" show.
TEST(Paths, EqualIgnoresRepeatedSeparatorsDotsAndTrailingSlash) {
  EXPECT_TRUE(paths_equal("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  EXPECT_FALSE(paths_equal("/a/b/../c", "/a/c")) << "no file-system resolution";
  EXPECT_TRUE(is_browser_family("/x/Google Chrome Helper"));
  EXPECT_TRUE(is_browser_family("/x/CHROMIUM-browser"));
  EXPECT_FALSE(is_browser_family("/x/firefox"));
}

using qova::testing::TempDir;

// A process that is gone gives an empty text without ')', hence false, and a zombie also counts as
// ended. The state is two characters after the last ')': "42 (sleep) S 1" gives 'S'.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// A real copy is needed, because the system reports a process's exe with links resolved: a link to
// /bin/sleep would show up as the system's program and not under the chosen folder.
std::filesystem::path copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

TEST(Reap, LeftoversOfAnEarlierRunAreEndedAndNothingElse) {
  TempDir dir;
  const auto daemons = dir.path() / "inst" / "node_modules" / "agent-browser" / "bin";
  const auto sockets = dir.path() / "agent-browser-run";
  const auto daemon = copy_program("/bin/sh", daemons / "agent-browser-linux-x64");
  const auto chrome = copy_program("/bin/sleep", dir.path() / "browser" / "chrome");
  const auto sleeper = copy_program("/bin/sleep", dir.path() / "tool" / "sleeper");

  auto start = [](os::ChildCommand cmd) {
    // Ends the children held by this test when it returns, also after a failed assertion.
    cmd.kill_on_drop = true;
    auto c = os::Child::spawn(cmd);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return std::move(*c);
  };
  // The daemon ignores SIGTERM, so only the second round ends it; its
  // browser is a child of it.
  auto daemon_proc = start({daemon.string(), {"-c", "trap '' TERM; " + chrome.string() + " 1000 & wait"}});
  // Runs the same file as the daemon's browser but has this test as its parent, so the program
  // alone must not mark it as owned.
  auto users_browser = start({chrome.string(), {"1000"}});
  // One command serves several children: the owner stays, and changing the socket folder between
  // starts decides whether a child matches the identity.
  os::ChildCommand marked{sleeper.string(), {"1000"}};
  marked.set_env("QOVA_BROWSER_OWNER", "qova-desktop");
  marked.set_env("AGENT_BROWSER_SOCKET_DIR", sockets.string());
  auto one_off = start(marked);
  marked.set_env("AGENT_BROWSER_SOCKET_DIR", (dir.path() / "other-run").string());
  auto foreign = start(marked);

  // Wait until the daemon's browser exists (and the execs are done).
  std::optional<pid_t> daemons_browser;
  qova::testing::wait_until([&] {
    // Between fork and exec the child still shows the shell's exe, so waiting for the name
    // "chrome" also waits for the exec.
    for (const auto& r : os::list_processes())
      if (r.parent == *daemon_proc.id() && r.exe && r.exe->filename() == "chrome") daemons_browser = r.pid;
    return daemons_browser.has_value();
  });
  ASSERT_TRUE(daemons_browser);

  // No process here runs this script, so the proof by bridge script plays no part.
  const auto id = identity_of(daemons, sockets, dir.path() / "no-script.mjs");
  // As a launch one second later would see them.
  reap_started_before(id, static_cast<std::uint64_t>(std::time(nullptr)) + 1);

  // Waiting also collects the child, and the time limit turns a survivor into a failure instead of
  // a hang.
  auto ended = [](os::Child& c) {
    return c.wait(qova::rt::CancelToken::never(), qova::rt::deadline_after(10s)).has_value();
  };
  EXPECT_TRUE(ended(daemon_proc));
  EXPECT_TRUE(ended(one_off));
  // The daemon's browser is not a child of this test and cannot be waited for through a Child, so
  // its state is polled.
  qova::testing::wait_until([&] { return !running(*daemons_browser); });
  EXPECT_FALSE(running(*daemons_browser));
  EXPECT_TRUE(users_browser.id() && running(*users_browser.id()));
  EXPECT_TRUE(foreign.id() && running(*foreign.id()));
  // The start-up sweep leaves what this run started alone, marker or not.
  marked.set_env("AGENT_BROWSER_SOCKET_DIR", sockets.string());
  auto this_runs = start(marked);
  // Until the exec is done the process does not yet show its own program, and surviving the sweep
  // in that state would prove little.
  auto execed = [&] {
    auto r = os::read_process(*this_runs.id());
    return r && r->exe && r->exe->filename() == "sleeper";
  };
  ASSERT_TRUE(qova::testing::wait_until(execed));
  // This child has the same marker that got one_off ended above, so its survival rests on when it
  // was started.
  reap_with_identity(id, true);
  EXPECT_TRUE(running(*this_runs.id()));
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser_reaper
