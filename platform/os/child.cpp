/*
 * Starts child processes with posix_spawn and follows them to their exit. spawn() resolves the
 * program on the child's own PATH, makes the pipes, and hands our ends, the pid and a pidfd to a
 * Child, which owns them from then on. The reaped_ flag steers the rest: while it is false the pid
 * still belongs to the child, so signals may be sent and a wait may be made; try_wait() sets it
 * when it collects the exit. collect_output() reads both pipes to their end before it waits, and
 * LineBuffer and read_chunk() serve callers that read a stream piece by piece.
 */
#include "platform/os/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>  // sigabbrev_np
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/rt/fd_wait.h"
#include "platform/rt/pool.h"

extern char** environ;

namespace qova::os {
namespace {

base::Error os_error(int err) { return base::Error(base::errno_text(err)); }

// The disposition holds for the whole process. With it, a write to a pipe that has no reader
// returns EPIPE, which write_stdin() reports, instead of ending the process.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Resetting to -1 makes a second call on the same variable do nothing. spawn(), release() and
// collect_output() rely on this when their clean-up meets descriptors that are already closed.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  // For a waited exit, si_status holds the exit code after CLD_EXITED and the signal number after
  // a death by signal, with or without a core dump.
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

bool is_executable_file(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

void ChildCommand::set_env(std::string name, std::string value) {
  env_changes.emplace_back(std::move(name), std::move(value));
}
void ChildCommand::remove_env(std::string name) { env_changes.emplace_back(std::move(name), std::nullopt); }

std::optional<std::string> ChildCommand::env_value(std::string_view name) const {
  // The walk goes backwards so that the latest change wins. A removal found this way answers
  // nullopt at once and does not fall through to our own environment.
  for (auto it = env_changes.rbegin(); it != env_changes.rend(); ++it)
    if (it->first == name) return it->second;
  const std::string n(name);
  if (const char* v = ::getenv(n.c_str())) return std::string(v);
  return std::nullopt;
}

std::vector<std::string> ChildCommand::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : env_changes) {
    // The "=" must follow the name directly: a change to PATH removes "PATH=/bin" but leaves
    // "PATH_INFO=x". Erasing before adding keeps a name that is set twice down to one entry.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  const char* abbrev = ::sigabbrev_np(signal);
  std::string t = "signal: " + std::to_string(signal);
  if (abbrev) t += std::string(" (SIG") + abbrev + ")";
  return t;
}

base::Result<std::string> resolve_program(const std::string& program, std::string_view path_value) {
  if (program.empty()) return std::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  // Each turn tests one entry, and the first match wins. "/opt/bin::/bin" gives "/opt/bin", then
  // an empty entry for the current folder, then "/bin".
  for (;;) {
    const auto end = path_value.find(':', start);
    std::string dir(path_value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::string candidate = dir.empty() ? program : dir + "/" + program;
    if (is_executable_file(candidate)) {
      // A bare candidate in the current folder still needs its "./".
      return dir.empty() ? "./" + program : candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::unexpected(os_error(ENOENT));
}

namespace {

// A child in a process group of its own, with no signal blocked and every
// signal at its default.
void init_spawn_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid. signal_group() depends on that when
  // it sends to -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn applies only the attributes whose flags are set here; without them the values
  // above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Pointers into `strings`, ended by the null that an exec expects.
std::vector<char*> exec_list(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<Child> Child::spawn(const ChildCommand& command) {
  ignore_sigpipe_once();
  const auto path_value = command.env_value("PATH").value_or("");
  auto program = QOVA_TRY(resolve_program(command.program, path_value));

  // The -1 values let close_all() run at any point, even when only some of the pipes were made.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The copies
  // that dup2 makes on 0, 1 and 2 do not carry the flag, so the child keeps those.
  auto make_pipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((command.stdin_mode == Stdio::pipe && !make_pipe(in)) ||
      (command.stdout_mode == Stdio::pipe && !make_pipe(out)) ||
      (command.stderr_mode == Stdio::pipe && !make_pipe(err))) {
    // errno is saved first because the closes may overwrite it.
    const int e = errno;
    close_all();
    return std::unexpected(os_error(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An inherited stream gets no action, so the child keeps our descriptor of that number.
  auto wire = [&](Stdio mode, int child_end, int target, int flags) {
    if (mode == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, child_end, target);
    if (mode == Stdio::null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  wire(command.stdin_mode, in[0], 0, O_RDONLY);
  wire(command.stdout_mode, out[1], 1, O_WRONLY);
  wire(command.stderr_mode, err[1], 2, O_WRONLY);
  // Libraries open descriptors without close-on-exec (the JavaScript
  // engine keeps /dev/urandom open): the child gets its three streams only.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  init_spawn_attributes(attr);

  std::vector<std::string> argv_s;
  argv_s.push_back(command.program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = exec_list(argv_s);
  auto env_s = command.environment();
  std::vector<char*> envp = exec_list(env_s);

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno. The resolved path is what runs,
  // while argv[0] stays the name as the command gave it.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies now. If we kept the write ends of its output, our reads would
  // never reach the end of the stream; if we kept the read end of its input, a write after its
  // exit would not fail with EPIPE.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error(rc));
  }

  Child child;
  child.pid_ = pid;
  child.pidfd_ = pidfd_open(pid);  // the child is not reaped yet: this is it
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  child.kill_on_drop_ = command.kill_on_drop;
  if (child.pidfd_ < 0) {
    // Without a pidfd no wait could be made; end it now rather than leak it.
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Marked as reaped so that the destructor only closes the pipe ends and neither signals this
    // pid nor waits for it again.
    child.reaped_ = true;
    return std::unexpected(os_error(errno ? errno : ENOSYS));
  }
  return child;
}

// The source is left with no descriptors, pid -1 and reaped_ true, so its destructor has nothing
// to close, signal or collect.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      kill_on_drop_(o.kill_on_drop_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The child held until now is given up first, by the same rules as in the destructor;
    // overwriting the fields would lose its descriptors and its exit.
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, true);
    kill_on_drop_ = o.kill_on_drop_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !reaped_) {
    if (kill_on_drop_) {
      // The group signal reaches what the child started; the one through the pidfd reaches the
      // child itself even if it has moved to another group.
      signal_group(SIGKILL);
      pidfd_send(pidfd_, SIGKILL);
    }
    // Collect the exit in the background so that no zombie remains.
    const pid_t pid = pid_;
    // The task gets its own pid and descriptor because this object may be gone before the child
    // ends. The exchange leaves pidfd_ at -1, so the close_fd() below does not close it a second
    // time.
    const int fd = std::exchange(pidfd_, -1);
    rt::spawn_blocking([pid, fd] {
      siginfo_t info{};
      (void)base::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED); });
      ::close(fd);
    });
    reaped_ = true;
  }
  close_fd(pidfd_);
  pid_ = -1;
}

std::optional<pid_t> Child::id() const {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  return pid_;
}

int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

base::Result<void> Child::write_stdin(std::string_view bytes, const rt::CancelToken& token, rt::Deadline deadline) {
  if (in_ < 0) return std::unexpected(os_error(EBADF));
  // A write may take only part of the bytes, so the loop drops what was taken and waits again.
  // After a cancel, a time-out or an error, the child may already have received the beginning.
  while (!bytes.empty()) {
    const auto w = rt::wait_writable(in_, token, deadline);
    if (w == rt::WaitStatus::cancelled) return std::unexpected(rt::cancelled_error());
    if (w == rt::WaitStatus::timed_out) return std::unexpected(rt::timed_out_error());
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (base::retryable(errno)) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return std::unexpected(os_error(EPIPE));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { close_fd(in_); }

base::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_ || pid_ <= 0) return std::unexpected(os_error(ECHILD));
  // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed info then
  // keeps si_pid at 0, which tells that case from an exit.
  siginfo_t info{};
  if (base::retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG); }) != 0)
    return std::unexpected(os_error(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  // The exit can be collected once only, and the status is not kept here: a later try_wait() or
  // wait() fails with ECHILD.
  reaped_ = true;
  return std::optional<ExitStatus>(from_siginfo(info));
}

base::Result<ExitStatus> Child::wait(const rt::CancelToken& token, rt::Deadline deadline) {
  for (;;) {
    // Looking before waiting answers at once for a child that has already ended. Otherwise the
    // pidfd turns readable at the exit, and the next turn collects it.
    auto now = QOVA_TRY(try_wait());
    if (now) return *now;
    const auto w = rt::wait_readable(pidfd_, token, deadline);
    if (w == rt::WaitStatus::cancelled) return std::unexpected(rt::cancelled_error());
    if (w == rt::WaitStatus::timed_out) {
      // A last look: the exit may have come with the deadline.
      auto last = try_wait();
      if (last && *last) return **last;
      return std::unexpected(rt::timed_out_error());
    }
  }
}

base::Result<void> Child::signal(int sig) {
  if (reaped_ || pidfd_ < 0) return std::unexpected(os_error(ESRCH));
  if (pidfd_send(pidfd_, sig) != 0) return std::unexpected(os_error(errno));
  return {};
}

void Child::signal_group(int sig) {
  // While the leader is unreaped its pid cannot be reused, so the group id
  // is still ours.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

// Returns early if the child ends within `grace`; the wait has then reaped it, and no SIGKILL is
// sent. Otherwise both the group and the child get SIGKILL. The outcome of the last wait is
// ignored, so id() tells whether the child is still unreaped.
void Child::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit) {
  if (!id()) return;
  signal_group(SIGTERM);
  (void)signal(SIGTERM);
  if (wait(rt::CancelToken::never(), rt::deadline_after(grace))) return;
  signal_group(SIGKILL);
  (void)kill();
  (void)wait(rt::CancelToken::never(), rt::deadline_after(reap_limit));
}

// Polls both pipes together, because a child blocked on a full error pipe would never finish the
// output we were reading. The descriptors are taken from the Child, so this function must close
// them on each way out.
base::Result<ChildOutput> collect_output(Child& child, const rt::CancelToken& token, rt::Deadline deadline) {
  ChildOutput result;
  int out = child.take_stdout(), err = child.take_stderr();
  auto give_up = [&](base::Error e) -> base::Result<ChildOutput> {
    close_fd(out);
    close_fd(err);
    // The leader is not reaped before its output has ended, so its group id
    // is still ours here.
    child.signal_group(SIGKILL);
    (void)child.kill();
    (void)child.wait();
    return std::unexpected(std::move(e));
  };
  char buf[8192];
  while (out >= 0 || err >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1;
    if (out >= 0) fds[out_i = static_cast<int>(n++)] = {out, POLLIN, 0};
    if (err >= 0) fds[err_i = static_cast<int>(n++)] = {err, POLLIN, 0};
    // The token's slot comes after the pipes that are still open: 2 with both open, 1 with one.
    const int cancel_i = static_cast<int>(n);
    fds[n++] = {token.event_fd(), POLLIN, 0};
    // The timeout is taken again after an interruption.
    const int r = base::retry_eintr([&] { return ::poll(fds, n, rt::poll_timeout_ms(deadline)); });
    if (r < 0) return give_up(os_error(errno));
    // A cancel is looked at before the data, so it wins even when output is ready in the same
    // poll.
    if (fds[cancel_i].revents) return give_up(rt::cancelled_error());
    if (r == 0) return give_up(rt::timed_out_error());
    // One read for each wake-up, at most 8192 bytes. End of stream or a lasting error closes the
    // descriptor, which takes it out of the next poll; a retryable error leaves it for another
    // turn.
    auto drain = [&](int& fd, std::string& into) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || !base::retryable(errno))
        close_fd(fd);
    };
    // Testing for any event, not just POLLIN, matters: a hang-up without data must also lead to
    // the read that finds the end, or the poll would keep returning at once.
    if (out_i >= 0 && fds[out_i].revents) drain(out, result.out);
    if (err_i >= 0 && fds[err_i].revents) drain(err, result.err);
  }
  auto status = child.wait(token, deadline);
  if (!status) return give_up(status.error());
  result.status = *status;
  return result;
}

// A line may span several chunks, as buf_ and truncated_ persist between calls. With a cap of 4,
// "abc" followed by "def\n" calls on_line("abcd", true). The view points into buf_, which is
// cleared right after, so the callback must copy what it keeps.
void LineBuffer::feed(std::string_view chunk, const OnLine& on_line) {
  for (char c : chunk) {
    if (c == '\n') {
      on_line(buf_, truncated_);
      buf_.clear();
      truncated_ = false;
    } else if (buf_.size() < cap_) {
      buf_.push_back(c);
    } else {
      truncated_ = true;
    }
  }
}

std::pair<std::string, bool> LineBuffer::take_partial() {
  std::pair<std::string, bool> r{std::move(buf_), truncated_};
  // A moved-from string has an unspecified value, so it is cleared explicitly before the next
  // line.
  buf_.clear();
  truncated_ = false;
  return r;
}

// `max` must be above zero, or an empty result would no longer mean the end of the stream. No
// deadline is passed, so a silent descriptor is waited on until data, its end, an error or a
// cancel.
base::Result<std::string> read_chunk(int fd, std::size_t max, const rt::CancelToken& token) {
  std::string buf(max, '\0');
  for (;;) {
    if (rt::wait_readable(fd, token) == rt::WaitStatus::cancelled) return std::unexpected(rt::cancelled_error());
    const ssize_t n = ::read(fd, buf.data(), max);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (!base::retryable(errno)) return std::unexpected(os_error(errno));
  }
}

}  // namespace qova::os
