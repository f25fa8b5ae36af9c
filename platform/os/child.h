#pragma once
// Child processes, started from an argument vector (never a shell).
//
//   ChildCommand cmd{"agent-browser", {"auth", "list", "--json"}};
//   cmd.set_env("PATH", enriched);
//   cmd.stdout_mode = cmd.stderr_mode = Stdio::pipe;
//   auto out = run_collect(cmd, token, deadline_after(120s));
//
// Guarantees:
//  - A bare program name (no "/") is looked up on the PATH the child will
//    receive (its environment after the changes), not on ours; a name with
//    a "/" is used as it is.
//  - The child inherits our environment with the single changes of the
//    command applied in order (set or remove), and each of its standard
//    streams is inherited, a pipe, or /dev/null. No other descriptor of
//    the process reaches it, close-on-exec or not (those that libraries
//    open without it included); signal dispositions and the mask are reset
//    to the defaults in the child.
//  - Each child leads its own process group, so a time-out or a drop ends
//    what it started as well (launchers that spawn a native grandchild
//    which holds the pipes).
//  - Exits are observed through a pidfd, so waits combine with a
//    cancellation token and a deadline in one poll, and a signal aimed at
//    the child never reaches a process that took its pid after it was
//    reaped.
//  - Every child is reaped: by a wait, or, when the handle is dropped
//    unreaped, in the background (after SIGKILL to its group when
//    kill-on-drop is set).
//  - Writing to a child whose input is closed fails with EPIPE; it never
//    ends this process (SIGPIPE is ignored once the layer is used).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"

namespace qova::os {

enum class Stdio { inherit, pipe, null };

struct ChildCommand {
  std::string program;            // a path, or a bare name looked up on the child's PATH
  std::vector<std::string> args;  // after the program; argv[0] is the program as given
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  bool kill_on_drop = false;

  ChildCommand() = default;
  ChildCommand(std::string p, std::vector<std::string> a = {}) : program(std::move(p)), args(std::move(a)) {}

  void set_env(std::string name, std::string value);
  void remove_env(std::string name);
  // The value the child will see: the last change for `name`, else ours.
  std::optional<std::string> env_value(std::string_view name) const;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> environment() const;

  // (name, value) for a set, (name, nullopt) for a removal, in call order.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // true: code is valid; false: ended by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  // "exit status: 2", or "signal: 9 (SIGKILL)".
  std::string text() const;
};

// The program path a child of `program` runs, looked up on `path_value`
// (":"-separated; an empty entry is the current folder) when the name has
// no "/". Fails with ENOENT's text when nothing executable is found.
base::Result<std::string> resolve_program(const std::string& program, std::string_view path_value);

class Child {
 public:
  // Starts the command. The error's message is the system's text of the
  // failure (for example "No such file or directory").
  static base::Result<Child> spawn(const ChildCommand& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The pid while the child has not been reaped.
  std::optional<pid_t> id() const;
  int pidfd() const { return pidfd_; }

  // Our ends of the pipes (-1 when not piped, or taken). Taking one hands
  // its ownership to the caller, who closes it.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  int take_stdout();
  int take_stderr();

  // Writes all of `bytes` to the child's input. The error's message is the
  // system's text (EPIPE: "Broken pipe"); a write that takes no byte fails
  // as EPIPE does.
  base::Result<void> write_stdin(std::string_view bytes, const rt::CancelToken& token = rt::CancelToken::never(),
                                 rt::Deadline deadline = rt::kNoDeadline);
  void close_stdin();

  // The exit status once the child has ended, without waiting; reaps it.
  // An error when the wait itself fails.
  base::Result<std::optional<ExitStatus>> try_wait();
  // Waits for the exit. Fails with kCancelledCode or kTimedOutCode (the
  // child keeps running), or the system's text.
  base::Result<ExitStatus> wait(const rt::CancelToken& token = rt::CancelToken::never(),
                                rt::Deadline deadline = rt::kNoDeadline);

  // A signal to the child alone; fails once it has been reaped.
  base::Result<void> signal(int sig);
  // A signal to the child's process group (which outlives the leader while
  // members remain). Does nothing once the leader has been reaped and the
  // group may be gone.
  void signal_group(int sig);
  // SIGKILL to the child alone; an error once it has been reaped.
  base::Result<void> kill() { return signal(9); }

  // SIGTERM to the group, a wait of `grace`, then SIGKILL to the group and
  // a wait of at most `reap_limit` for the exit.
  void terminate(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit);

 private:
  Child() = default;
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  bool kill_on_drop_ = false;
};

struct ChildOutput {
  ExitStatus status;
  std::string out;  // raw bytes
  std::string err;
};

// Reads the child's piped output to its end and waits for its exit, both
// within the deadline. On a time-out or a cancel the child's group is
// killed, the child reaped, and the error is kTimedOutCode/kCancelledCode.
base::Result<ChildOutput> collect_output(Child& child, const rt::CancelToken& token = rt::CancelToken::never(),
                                         rt::Deadline deadline = rt::kNoDeadline);

// Splits a byte stream into lines at "\n", keeping at most `cap` bytes of
// each line. feed() calls on_line(bytes, truncated) for every line that a
// chunk finishes (bytes without the "\n"); take_partial() hands over the
// unfinished rest. Bytes stay raw: decoding is the caller's.
class LineBuffer {
 public:
  using OnLine = std::function<void(std::string_view line, bool truncated)>;
  explicit LineBuffer(std::size_t cap) : cap_(cap) {}
  void feed(std::string_view chunk, const OnLine& on_line);
  // True when an unfinished line is pending (bytes, or bytes dropped).
  bool has_partial() const { return !buf_.empty() || truncated_; }
  // The unfinished line and whether bytes of it were dropped; empties it.
  std::pair<std::string, bool> take_partial();

 private:
  std::size_t cap_;
  std::string buf_;
  bool truncated_ = false;
};

// One read of at most `max` bytes from `fd`, waiting for data with the
// token. Empty at the end of the stream; kCancelledCode when cancelled; the
// system's text on a read error.
base::Result<std::string> read_chunk(int fd, std::size_t max, const rt::CancelToken& token = rt::CancelToken::never());

}  // namespace qova::os
