/*
 * Starts and cleans up what the plugin tests need outside their own process: folders, files, tools
 * and a message bus. Processes go through spawn, which fills a Child with the pid and, on request,
 * the read end of a pipe; the Child then ends the process and closes the pipe when destroyed. For
 * commands that finish by themselves, run adds reading and reaping. PrivateBus keeps its daemon
 * and mocks as long-lived children, and passes the address the daemon printed to each mock and
 * gdbus call.
 */
#pragma once
// Helpers of the plugin tests: temporary folders, running tools, private
// D-Bus buses with python3-dbusmock services.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace qova_plugin_tests {

namespace fs = std::filesystem;

struct TempDir : qova::testing::TempDir {
  TempDir() : qova::testing::TempDir("qova-plugins") {}
};

using qova::testing::read_file;

inline void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// A child process with the given arguments and extra environment; its
// standard output is collected when `capture` is set.
struct Child {
  // A value of -1 means there is no process to signal or reap.
  pid_t pid = -1;
  int out_fd = -1;
  ~Child() { stop(); }
  // Can be called repeatedly, since both fields are reset. The pid test matters because kill with
  // -1 would signal every process the user may signal. The wait blocks until the child has exited.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
      pid = -1;
    }
    if (out_fd >= 0) ::close(out_fd);
    out_fd = -1;
  }
};

// Inherited entries that extra overrides are left out first, so an overridden name appears once
// and the child cannot pick up the old value.
inline std::vector<std::string> env_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    if (!extra.count(name)) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

inline bool spawn(Child& child, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {}, bool capture = false) {
  std::vector<char*> argv;
  // argv and envp hold pointers into these strings, so the copies must stay alive and unchanged
  // until posix_spawnp returns.
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  auto envs = env_with(extra);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (capture) {
    // Both pipe ends close on exec; the copy that dup2 puts on descriptor 1 does not carry the
    // flag, so the child keeps only its standard output.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  }
  int rc = posix_spawnp(&child.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or reading would never reach end of file after the child
  // exits.
  if (capture) {
    ::close(pipefd[1]);
    child.out_fd = pipefd[0];
  }
  return rc == 0;
}

// Runs a command to its end; returns its exit status and standard output.
inline std::pair<int, std::string> run(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extra = {}) {
  Child c;
  if (!spawn(c, args, extra, true)) return {-1, ""};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c.out_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // Waiting comes after the output is drained, because a child with more output than the pipe
  // holds would otherwise block and never exit.
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  // The process is reaped, so the destructor must not signal a pid that may since belong to
  // another process.
  c.pid = -1;
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Reads one byte at a time so that nothing after the newline is consumed. The newline is dropped,
// and end of file returns what was read so far.
inline std::string read_line(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return line;
    }
  }
  return line;
}

// A private session bus (dbus-daemon) for the lifetime of the object.
class PrivateBus {
 public:
  PrivateBus() {
    if (!spawn(daemon_, {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, true)) return;
    address_ = read_line(daemon_.out_fd);
  }
  const std::string& address() const { return address_; }
  bool ok() const { return !address_.empty(); }

  // python3-dbusmock on this bus: a template, or a name/path/interface.
  bool start_mock(const std::vector<std::string>& mock_args, const std::string& wait_for_name) {
    // Held by pointer so that growth of the vector never copies a Child, whose destructor would
    // stop the process.
    auto& c = mocks_.emplace_back(std::make_unique<Child>());
    // Debian's interpreter, which has python3-dbusmock.
    std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--session"};
    args.insert(args.end(), mock_args.begin(), mock_args.end());
    if (!spawn(*c, args, {{"DBUS_SESSION_BUS_ADDRESS", address_}})) return false;
    // A started process does not yet own its bus name, so this polls the bus until the name has an
    // owner.
    return qova::testing::wait_until(
        [&] {
          auto [rc, out] = gdbus({"call", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                  "--method", "org.freedesktop.DBus.NameHasOwner", wait_for_name});
          return rc == 0 && out.find("true") != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
  }

  std::pair<int, std::string> gdbus(std::vector<std::string> args) const {
    args.insert(args.begin(), {"gdbus"});
    // The address goes after the subcommand: call --dest x becomes gdbus call --address A --dest
    // x. At least one argument is therefore required.
    args.insert(args.begin() + 2, {"--address", address_});
    return run(args);
  }

 private:
  // Declared before mocks_, so it is destroyed after them and the mocks stop while their bus still
  // runs.
  Child daemon_;
  std::string address_;
  std::vector<std::unique_ptr<Child>> mocks_;
};

}  // namespace qova_plugin_tests
