// The process's page commands: exit {code} and restart. Each answers
// before the run loop ends, so the page hears back.
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/process_args.h"
#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/quit_signals.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

// The process that replaces this one at exit, once asked for.
struct Relaunch {
  std::mutex mu;
  bool armed = false;
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};
Relaunch& relaunch() {
  static Relaunch r;
  return r;
}
void relaunch_at_exit() {
  auto& r = relaunch();
  std::lock_guard g(r.mu);
  if (!r.armed) return;
  r.armed = false;
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (auto& a : r.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors opened by libraries without close-on-exec would outlive
  // this process: none goes over to the new one.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The quit signals are blocked across the exec (the mask survives it):
  // one sent while the new image loads stays pending until its run loop
  // catches them, instead of ending it by the default action. Its children
  // are started with no signal blocked (platform/os/child.cpp).
  const sigset_t quit = quit_signal_set();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &quit, &before);
  ::execv(r.executable.c_str(), argv.data());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  std::fprintf(stderr, "[process] restart failed: %s could not be started\n", r.executable.c_str());
}

Result<void> exit_process(PluginCall& call, ProcessControl& p, const Completion& done) {
  auto code = QOVA_TRY(call.opt_arg<std::int64_t>("code"));
  done(Json(nullptr));
  p.exit(call.app, static_cast<int>(code.value_or(0)));
  return {};
}

Result<void> restart_process(PluginCall& call, ProcessControl& p, const Completion& done) {
  done(Json(nullptr));
  if (auto r = p.restart(call.app); !r) std::fprintf(stderr, "[process] %s\n", r.error().message.c_str());
  return {};
}

constexpr PluginRow<ProcessControl> kRows[] = {
    {.name = "exit", .later = exit_process},
    {.name = "restart", .later = restart_process},
};

}  // namespace

ProcessControl::ProcessControl(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
  std::error_code ec;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (arguments_.empty()) arguments_ = qova::base::own_command_line();
  if (arguments_.empty()) arguments_.push_back(executable_.string());
}

void ProcessControl::exit(App& app, int code) { app.exit(code); }

Result<void> ProcessControl::restart(App& app) {
  if (executable_.empty()) return fail("The application cannot restart itself: its executable is unknown.");
  {
    auto& r = relaunch();
    std::lock_guard g(r.mu);
    r.executable = executable_;
    r.arguments = arguments_;
    if (!r.armed) {
      static std::once_flag once;
      std::call_once(once, [] { std::atexit(relaunch_at_exit); });
    }
    r.armed = true;
  }
  app.exit(0);
  return {};
}

void install_process_plugin(App& app, std::vector<std::string> restart_arguments) {
  auto p = std::make_shared<ProcessControl>(std::move(restart_arguments));
  app.manage<ProcessControl>(p);
  register_rows(app, "process", std::move(p), kRows);
}

}  // namespace qova::shell::plugins
