/*
 * Starts two child processes, a message bus and a mock login service on it, and offers calls to
 * inspect and drive that service. The constructor reads the bus address from the daemon's output,
 * hands it to the mock and waits until the service name is owned; tests then pass address() to the
 * code they exercise. Each query or signal opens its own short connection, so the calls share
 * nothing but the address. An empty address means that the setup failed, and every connection
 * attempt then gives null. The destructor stops both processes and waits for them.
 */
#pragma once
// A fake systemd-logind for tests: a private dbus-daemon and python3-dbusmock's
// logind template on it, started per test and stopped by pid. The bus is
// reached by its address only; the machine's own buses are never touched.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/wait_until.h"

// POSIX leaves it to the program to declare this variable; spawn() copies the environment from it.
extern char** environ;

namespace qova_test {

// The text part of one ListInhibitors entry; the uid and pid that come with it are read and
// dropped.
struct InhibitorRow {
  std::string what, who, why, mode;
};

class FakeLogind {
 public:
  // Empty address() when the tools are missing or did not come up; the
  // reason is in problem().
  FakeLogind() { start(); }
  ~FakeLogind() { stop(); }
  // A copy would hold the same process ids and stop them a second time.
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  const std::string& address() const { return address_; }
  const std::string& problem() const { return problem_; }

  // Asks the mock for its current list. A failed connection or call also gives an empty list, so
  // an empty result alone does not prove that the service answered.
  std::vector<InhibitorRow> inhibitors() const {
    std::vector<InhibitorRow> rows;
    sd_bus* bus = connect();
    if (!bus) return rows;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", &err, &reply, "") >= 0) {
      // The reply is an array of structs, which has to be entered before its entries can be read
      // one by one.
      if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") > 0) {
        const char *what, *who, *why, *mode;
        std::uint32_t uid, pid;
        // The read returns 0 at the end of the array. The pointers refer to memory inside the
        // reply, so each row copies the strings before the reply is released.
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
          rows.push_back({what, who, why, mode});
      }
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return rows;
  }

  std::size_t count(const std::string& mode) const {
    std::size_t n = 0;
    for (const auto& r : inhibitors())
      if (r.mode == mode) ++n;
    return n;
  }

  // logind's signal before (true) and after (false) a sleep.
  bool emit_prepare_for_sleep(bool start) const {
    sd_bus* bus = connect();
    if (!bus) return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // The mock is asked to send the signal, so its sender is the owner of the login1 name. The
    // arguments are the interface, the signal name, its signature "b" and an array of one variant
    // that holds the boolean. sd-bus takes a boolean as an int, hence 1 or 0.
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                               "EmitSignal", &err, &reply, "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep",
                               "b", 1, "b", start ? 1 : 0);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }

  // The same signal sent by a client of no standing.
  bool emit_spoofed_prepare_for_sleep(bool start) const {
    sd_bus* bus = connect();
    if (!bus) return false;
    // Path, interface and name match the real signal, but it leaves from this connection, which
    // does not own the login1 name. A receiver can tell the two apart only by the sender.
    int r = sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                               start ? 1 : 0);
    // The flush matters here: the signal has no reply to wait for and could still be queued when
    // the connection closes.
    sd_bus_flush_close_unref(bus);
    return r >= 0;
  }

 private:
  // Opens a new connection that the caller must close with sd_bus_flush_close_unref, or returns
  // null.
  sd_bus* connect() const {
    if (address_.empty()) return nullptr;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // The bus client flag makes sd-bus say Hello and receive a unique name, which a message bus
    // requires before other traffic.
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_flush_close_unref(bus);
      return nullptr;
    }
    return bus;
  }

  // Starts argv[0], which must be a full path because posix_spawn does not search PATH. Standard
  // output goes to stdout_fd, or to /dev/null when that is negative. Returns the process id, or -1
  // on failure.
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stdout_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      // Names are compared up to and including the equals sign, so a variable is dropped only when
      // its whole name matches one in extra_env, and the child never sees two values for it.
      bool replaced = false;
      for (const auto& x : extra_env)
        if (kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
      if (!replaced) env_store.push_back(kv);
    }
    for (const auto& x : extra_env) env_store.push_back(x);
    // The pointers are taken only once env_store is complete, since adding more strings could move
    // the earlier ones. Both arrays must end in a null pointer.
    std::vector<char*> envp, args;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = argv;
    for (auto& s : argv_store) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  void start() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
      problem_ = "dbus-daemon or /usr/bin/python3 is missing";
      return;
    }
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the children; the copy made on
    // descriptor 1 stays open. The parent closes its write end after the spawn, so a daemon that
    // dies gives end of file on the read end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, fds[1]);
    ::close(fds[1]);
    // The address is read one character at a time up to the newline, because the daemon keeps
    // running with the pipe open and there is no end of file to wait for.
    std::string line;
    char c;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (daemon_ > 0 && std::chrono::steady_clock::now() < end && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.empty()) {
      problem_ = "the private dbus-daemon did not start";
      return;
    }
    std::string address = line;
    // The mock puts its service on the system bus, so this variable points that bus at the private
    // daemon.
    mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, -1);
    // Must be set before the wait, because has_owner() connects through address_. It is cleared
    // again when the mock does not appear.
    address_ = address;
    if (mock_ <= 0 || !qova::testing::wait_until([&] { return has_owner(); })) {
      problem_ = "python3-dbusmock's logind template did not come up";
      address_.clear();
    }
  }

  // Asks the bus itself whether the service name is taken, which works before the mock is ready.
  // Any failure counts as not owned, so the wait simply tries again.
  bool has_owner() const {
    sd_bus* bus = connect();
    if (!bus) return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &err, &reply, "s", "org.freedesktop.login1") >= 0)
      sd_bus_message_read(reply, "b", &owned);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return owned != 0;
  }

  void stop() {
    // The mock goes first, while its bus is still there. Waiting for each process leaves no
    // zombie, and resetting the id to -1 makes a repeated stop do nothing.
    for (pid_t* p : {&mock_, &daemon_}) {
      if (*p > 0) {
        ::kill(*p, SIGTERM);
        ::waitpid(*p, nullptr, 0);
        *p = -1;
      }
    }
  }

  std::string address_;
  std::string problem_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
};

}  // namespace qova_test
