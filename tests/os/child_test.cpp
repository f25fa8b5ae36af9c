// Child processes against real programs (sh, cat, env, a copy of sleep):
// lookup on the child's PATH, environment changes, pipes, time-outs that
// end the whole group, cancellation, and the /proc listing with its
// start-time-checked signals.
#include "platform/os/child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/proc_list.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qova::testing::TempDir;

// The temporary stream closes at the end of its statement, so the text is on disk and no write
// descriptor is left open when the script is run; Linux refuses to execute a file that is open for
// writing.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

// True while `pid` exists and is not a zombie.
bool running(pid_t pid) {
  // An unknown pid ends the check here; a zombie still has its /proc entry, so its state letter
  // has to be read below.
  auto r = read_process(pid);
  if (!r) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The name in parentheses may itself hold ")", so the last one counts: in "12 (a) b) S 1" the
  // state S stands two characters after it. The size check covers an empty text, as when the
  // process goes between the two reads.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// A zombie counts as ended, so this also works for a grandchild that we cannot reap ourselves.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  return qova::testing::wait_until([&] { return !running(pid); }, limit);
}

// Takes the command by value, so the forced pipes do not show in the caller's copy. A failed spawn
// and a failed collection come back through the same result; stdin stays as the caller set it.
base::Result<ChildOutput> run(ChildCommand cmd, rt::Deadline deadline = rt::kNoDeadline,
                              const rt::CancelToken& token = rt::CancelToken::never()) {
  cmd.stdout_mode = cmd.stderr_mode = Stdio::pipe;
  auto child = Child::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  return collect_output(*child, token, deadline);
}

TEST(Child, BareNamesAreFoundOnTheChildsPathNotOurs) {
  TempDir dir;
  write_script(dir.path() / "qova-only-here", "echo found \"$1\"\n");
  // The argument holds a blank on purpose: split on its way to the script, $1 would be "a" and the
  // output "found a".
  ChildCommand cmd{"qova-only-here", {"a b"}};
  // The first directory does not exist, so the lookup has to go on to the next entry instead of
  // stopping at the first failure.
  cmd.set_env("PATH", "/nonexistent:" + dir.path().string());
  auto out = run(cmd);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out, "found a b\n");
  EXPECT_TRUE(out->status.success());

  // With the script's directory off the PATH, the spawn itself must fail with the system's text
  // for ENOENT, not yield a child that exits with an error later.
  ChildCommand missing{"qova-only-here"};
  missing.set_env("PATH", "/nonexistent");
  auto failed = Child::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No such file or directory");
}

TEST(Child, EnvironmentChangesApplyInOrderOverOurs) {
  ::setenv("QOVA_CHILD_TEST_INHERITED", "kept", 1);
  ::setenv("QOVA_CHILD_TEST_REMOVED", "gone", 1);
  ChildCommand cmd{"/usr/bin/env"};
  cmd.set_env("QOVA_CHILD_TEST_SET", "first");
  // The later value must replace the earlier one; the search for "first" below catches an
  // environment that holds both.
  cmd.set_env("QOVA_CHILD_TEST_SET", "second");
  cmd.remove_env("QOVA_CHILD_TEST_REMOVED");
  auto out = run(cmd);
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("\nQOVA_CHILD_TEST_INHERITED=kept\n"), std::string::npos);
  EXPECT_NE(out->out.find("QOVA_CHILD_TEST_SET=second\n"), std::string::npos);
  EXPECT_EQ(out->out.find("QOVA_CHILD_TEST_SET=first"), std::string::npos);
  // Searched without "=", so a variable that was merely emptied would fail the test too.
  EXPECT_EQ(out->out.find("QOVA_CHILD_TEST_REMOVED"), std::string::npos);
}

TEST(Child, StdinBytesReachTheChildAndExitStatusesReadAsText) {
  ChildCommand cat{"/bin/cat"};
  cat.stdin_mode = cat.stdout_mode = Stdio::pipe;
  auto child = Child::spawn(cat);
  ASSERT_TRUE(child);
  // The length is spelled out because of the NUL: 8 + 1 + 6 + 1 + 1 = 17 bytes, where a plain C
  // string would end after 15.
  ASSERT_TRUE(child->write_stdin(std::string("line one\nno end\0x", 17)));
  // cat runs until its input ends. This collection has no deadline, so with our end still open it
  // would wait for ever.
  child->close_stdin();
  auto out = collect_output(*child);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, std::string("line one\nno end\0x", 17));

  struct Case {
    const char* script;
    const char* text;
  } cases[] = {
      {"echo oops >&2; exit 2", "exit status: 2"}, {"kill -9 $$", "signal: 9 (SIGKILL)"}, {"exit 0", "exit status: 0"}};
  for (const auto& c : cases) {
    // In the second script the shell kills itself through $$, so the status has to report a signal
    // instead of an exit code.
    auto r = run(ChildCommand{"/bin/sh", {"-c", c.script}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.text(), c.text);
    EXPECT_EQ(r->status.success(), std::string(c.script) == "exit 0");
  }
}

TEST(Child, InheritsOnlyItsStandardStreams) {
  // As a library opens it: without close-on-exec.
  const int leaked = ::open("/dev/urandom", O_RDONLY);
  // A number below 3 would name a standard stream, which the child has in any case, and the check
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // "echo done" runs whatever the test finds, which shows that the script got that far; an
  // inherited descriptor would give "open\ndone\n".
  auto out = run(ChildCommand{"/bin/sh", {"-c", "test -e /proc/$$/fd/" + fd + " && echo open; echo done"}});
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out, "done\n");
}

TEST(Child, WritingToAClosedInputFailsWithoutEndingUs) {
  ChildCommand cmd{"/bin/true"};
  cmd.stdin_mode = Stdio::pipe;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  // Once the child is gone, nobody holds the read end. Written earlier, the few bytes could fit
  // into the pipe's buffer and the write would succeed.
  ASSERT_TRUE(child->wait(rt::CancelToken::never(), rt::deadline_after(30s)));
  // By default SIGPIPE would end this test process at the write; the failure has to arrive as an
  // error instead.
  auto w = child->write_stdin("secret");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Broken pipe");
}

TEST(Child, ATimeOutEndsTheWholeGroupEvenAGrandchildHoldingThePipes) {
  // The shell prints its background sleep's pid and exits at once; the
  // sleep keeps stdout open.
  auto child = [] {
    ChildCommand cmd{"/bin/sh", {"-c", "sleep 1000 & echo $!"}};
    cmd.stdout_mode = cmd.stderr_mode = Stdio::pipe;
    return Child::spawn(cmd);
  }();
  ASSERT_TRUE(child);
  std::string first;
  // The pid is read before the collection starts, which would otherwise take it from the pipe.
  // std::stol stops at the newline after the digits.
  auto chunk = read_chunk(child->stdout_fd(), 64);
  ASSERT_TRUE(chunk);
  const pid_t grandchild = static_cast<pid_t>(std::stol(*chunk));
  ASSERT_TRUE(running(grandchild));
  // The sleep holds the write ends for 1000 s, so end of file does not come and the deadline of 1
  // s decides. By then the shell may be long gone, so ending it alone would leave the sleep
  // running.
  auto out = collect_output(*child, rt::CancelToken::never(), rt::deadline_after(1s));
  ASSERT_FALSE(out);
  EXPECT_TRUE(rt::is_timed_out(out.error()));
  EXPECT_TRUE(ends_within(grandchild, 10s));
  EXPECT_FALSE(child->id()) << "the child was reaped";
}

TEST(Child, CancellingAWaitLeavesTheChildToKillOnDrop) {
  pid_t pid = 0;
  {
    ChildCommand cmd{"/bin/sleep", {"1000"}};
    cmd.kill_on_drop = true;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child);
    // Copied out because the handle no longer exists when the pid is checked after the block.
    pid = *child->id();
    rt::CancelToken token;
    // The thread cancels its own copy of the token and the wait on the original ends: copies share
    // one state.
    std::thread canceller([token] {
      std::this_thread::sleep_for(100ms);  // into the wait, which is unseen from here
      token.cancel();
    });
    auto r = child->wait(token);
    // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(rt::is_cancelled(r.error()));
    // The cancelled wait has left the child alone, so its end after the block is the work of
    // kill_on_drop.
    EXPECT_TRUE(running(pid));
  }
  EXPECT_TRUE(ends_within(pid, 10s));
}

TEST(Child, TerminateSendsSigtermThenSigkill) {
  ChildCommand ignoring{"/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}};
  ignoring.stdout_mode = Stdio::pipe;
  auto stubborn = Child::spawn(ignoring);
  ASSERT_TRUE(stubborn);
  // "ready" is printed after the trap is set. Without this read SIGTERM could arrive first and end
  // the shell, and the grace period would go untested.
  ASSERT_EQ(read_chunk(stubborn->stdout_fd(), 64).value_or(""), "ready\n");
  const auto began = std::chrono::steady_clock::now();
  stubborn->terminate(300ms, 10s);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << "SIGTERM alone did not end it";
  EXPECT_FALSE(stubborn->id()) << "killed and reaped after the grace";

  ChildCommand polite{"/bin/sleep", {"1000"}};
  auto child = Child::spawn(polite);
  ASSERT_TRUE(child);
  // A plain sleep dies of SIGTERM, so the grace of 10 s is an upper limit here and need not run
  // out.
  child->terminate(10s, 10s);
  EXPECT_FALSE(child->id());
}

TEST(Child, ASecondChildHoldsNoneOfTheFirstChildsPipes) {
  // Were the first child's input pipe inherited by the second, closing our
  // end would not end the first child's input and cat would never exit.
  ChildCommand cat{"/bin/cat"};
  cat.stdin_mode = cat.stdout_mode = Stdio::pipe;
  auto first = Child::spawn(cat);
  ASSERT_TRUE(first);
  ChildCommand holder{"/bin/sleep", {"1000"}};
  holder.stdin_mode = holder.stdout_mode = holder.stderr_mode = Stdio::pipe;
  // Also covers a failing assertion below: the return drops the handle, and the sleep does not
  // linger for 1000 s.
  holder.kill_on_drop = true;
  auto second = Child::spawn(holder);
  ASSERT_TRUE(second);

  ASSERT_TRUE(first->write_stdin("to the end\n"));
  first->close_stdin();
  // The deadline turns an inherited pipe end into a failure; without it the test would hang.
  auto out = collect_output(*first, rt::CancelToken::never(), rt::deadline_after(30s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out, "to the end\n");
  EXPECT_TRUE(out->status.success());
}

TEST(Child, StartsWithDefaultSignalDispositionsAndAnEmptyMask) {
  // Our side ignores SIGPIPE and this thread blocks SIGUSR1; neither may
  // reach the child (a child that ignores SIGPIPE never ends on a closed
  // reader; one that blocks signals ignores a terminate).
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal stays blocked across fork and exec, so the child would inherit this unless
  // the spawn resets it. The old mask is kept to be put back before any assertion can return.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // /proc/self is the process that opens it, so grep reports on itself, with no shell in between
  // to change the signals.
  ChildCommand cmd{"/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}};
  cmd.stdin_mode = Stdio::null;
  auto out = run(cmd);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  // The standard signals (1..31): glibc keeps the real-time ones it uses
  // itself out of reach of an application.
  auto standard = [&](std::string_view field) {
    // The line reads "SigBlk:", a tab and 16 hex digits, hence the 2 beyond the name. Signal n is
    // bit n - 1: SIGPIPE, 13, would show as 0x1000, and the mask keeps bits 0 to 30.
    const auto at = out->out.find(std::string(field) + ":\t");
    EXPECT_NE(at, std::string::npos) << out->out;
    // All bits set, so a missing field also fails the comparison with 0.
    if (at == std::string::npos) return ~0ull;
    return std::stoull(out->out.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(standard("SigBlk"), 0u) << out->out;
  EXPECT_EQ(standard("SigIgn"), 0u) << out->out;
}

TEST(Child, ADroppedHandleIsReapedInTheBackground) {
  pid_t pid = 0;
  {
    ChildCommand cmd{"/bin/sh", {"-c", "read x"}};
    cmd.stdin_mode = Stdio::pipe;
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child);
    pid = *child->id();
  }  // no kill on drop: the child ends when its input closes, on its own time
  // A zombie keeps its /proc entry until it is reaped, so the entry itself is watched; running()
  // would already be content with a zombie.
  const fs::path entry = "/proc/" + std::to_string(pid);
  qova::testing::wait_until([&] { return !fs::exists(entry); }, 30s);
  EXPECT_FALSE(fs::exists(entry)) << "the child ended but stays a zombie";
}

TEST(LineBuffer, SplitsAtNewlinesAndCapsEachLine) {
  LineBuffer lines(4);
  std::vector<std::pair<std::string, bool>> got;
  auto on = [&](std::string_view l, bool t) { got.emplace_back(std::string(l), t); };
  // With a cap of 4, "cdefgh" comes out as "cdef" marked as cut, and "gh" does not turn up as a
  // line of its own.
  lines.feed("ab\ncdefgh\n", on);
  lines.feed("\nij", on);
  // Joins the "ij" left from the previous call. "ijkl" is exactly 4 long, so it is not marked as
  // cut.
  lines.feed("kl", on);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, bool>{"ab", false}));
  EXPECT_EQ(got[1], (std::pair<std::string, bool>{"cdef", true}));
  EXPECT_EQ(got[2], (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(lines.has_partial());
  EXPECT_EQ(lines.take_partial(), (std::pair<std::string, bool>{"ijkl", false}));
  EXPECT_FALSE(lines.has_partial());
}

TEST(ProcList, ListsOurChildAndSignalsOnlyTheProcessThatStartedThen) {
  TempDir dir;
  // The copy gives the executable a name of its own, which tells it apart from other sleeps and
  // from our own image before the exec.
  fs::copy_file("/bin/sleep", dir.path() / "qova-test-sleeper");
  fs::permissions(dir.path() / "qova-test-sleeper", fs::perms::owner_all);
  ChildCommand cmd{(dir.path() / "qova-test-sleeper").string(), {"1000"}};
  cmd.set_env("QOVA_PROC_MARK", "yes");
  cmd.kill_on_drop = true;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  const pid_t pid = *child->id();

  std::optional<ProcRecord> found;
  // The exec may still be under way: the new executable shows before its
  // arguments and environment do.
  qova::testing::wait_until([&] {
    // An empty command line is passed over, and the next round reads the process again.
    for (auto& r : list_processes())
      if (r.pid == pid && r.exe && r.exe->filename() == "qova-test-sleeper" && !r.cmd.empty()) found = r;
    return found.has_value();
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent, ::getpid());
  EXPECT_EQ(found->cmd, (std::vector<std::string>{cmd.program, "1000"}));
  EXPECT_NE(std::find(found->environ.begin(), found->environ.end(), "QOVA_PROC_MARK=yes"), found->environ.end());
  ASSERT_TRUE(found->start_us);
  EXPECT_EQ(found->start_time, *found->start_us / 1000000);
  const auto now_s = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(found->start_time, now_s);
  EXPECT_GE(found->start_time + 60, now_s);

  // Pids are reused, so the start time has to match as well: one second off, nothing may be sent
  // and the process must live on.
  EXPECT_FALSE(signal_if_started_at(pid, *found->start_us + 1000000, SIGKILL));
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(signal_if_started_at(pid, *found->start_us, SIGKILL));
  auto status = child->wait(rt::CancelToken::never(), rt::deadline_after(10s));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace qova::os

TEST(ProcList, StatTextsGiveTheirParentAndStartOrNothing) {
  struct Case {
    const char* stat;
    std::optional<std::pair<pid_t, std::uint64_t>> fields;
  };
  // Counted after the last ")", the state is field 3, the parent field 4 and the start field 22.
  // The last two rows overflow: 23 digits exceed 64 bits, and 99999999999 exceeds a 32-bit pid_t.
  const Case cases[] = {
      {"1234 (bash) S 1 1234 1234 34816 1234 4194304 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200",
       std::pair<pid_t, std::uint64_t>{1, 987654}},
      // The name may hold blanks and parentheses: counting starts after the last ")".
      {"99 (a) b (c)) R 42 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0", std::pair<pid_t, std::uint64_t>{42, 55}},
      {"5 (x) S 1 2", std::nullopt},
      {"5 x S 1 2 3", std::nullopt},
      // Fields that are not numbers, or do not fit, give nothing rather than throw.
      {"5 (x) S abc 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0", std::nullopt},
      {"5 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999999999999999999999 0 0", std::nullopt},
      {"5 (x) S 99999999999 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = qova::os::parse_stat(c.stat);
    // Both must agree before either is dereferenced below; a mismatch ends the test at that row.
    ASSERT_EQ(f.has_value(), c.fields.has_value()) << c.stat;
    if (f) {
      EXPECT_EQ(std::make_pair(f->parent, f->start_ticks), *c.fields) << c.stat;
    }
  }
  EXPECT_EQ(qova::os::parse_boot_time("cpu 1 2\nbtime 1767225600\nprocesses 5\n"), 1767225600u);
  EXPECT_EQ(qova::os::parse_boot_time("cpu 1 2\n"), 0u);
  // An empty argument between two NULs is kept, and so is a last one without its NUL. In the next
  // line the closing NUL ends "-l" without starting an empty item after it.
  EXPECT_EQ(qova::os::split_nul(std::string_view("a\0\0b", 4)), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(qova::os::split_nul(std::string_view("-l\0", 3)), std::vector<std::string>{"-l"});
}
