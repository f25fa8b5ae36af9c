// Process and window commands through the bridge on the headless backend.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/shell/plugins/resources.h"
#include "shell_plugins/harness.h"
#include "support/temp_dir.h"

namespace qova_plugin_tests {
namespace {

TEST(ProcessPlugin, ExitEndsTheRunLoopWithTheCode) {
  PluginHarness h([](qova::shell::App& app) { qova::shell::plugins::install_process_plugin(app); });
  auto* p = h.app->state<qova::shell::plugins::ProcessControl>();
  ASSERT_NE(p, nullptr);
  // The command line to start again is taken at start-up.
  EXPECT_EQ(p->executable(), fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(p->arguments().empty());
  EXPECT_EQ(h.call("launcher", "plugin:process|exit", {{"code", 3}})->error,
            "Command plugin:process|exit not allowed by ACL");
  EXPECT_FALSE(h.app->exit_code());
  auto r = h.call("main", "plugin:process|exit", {{"code", 3}});
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(h.app->exit_code(), 3);
}

// In a process restarted by restarted_report(name): the file to write its
// report to; else null. (The restarted process runs this binary's command
// line, whose filter may run other tests of it before this one.)
const char* restart_report_path(const char* name) {
  const char* test = std::getenv("QOVA_TEST_RESTART_TEST");
  return test && std::string_view(test) == name ? std::getenv("QOVA_TEST_RESTART_REPORT") : nullptr;
}

// Restarts a child of this test process into the test `name` of this
// binary, which writes what the restarted process finds to the file of
// restart_report_path(name); `before` runs in the child first. Returns the
// report, or nullopt (after a failed assertion) when there is none.
std::optional<std::string> restarted_report(const char* name, const std::function<void()>& before = {}) {
  qova::testing::TempDir dir("qova-restart");
  const std::string report = (dir.path() / "report.txt").string();
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return std::nullopt;
  }
  if (child == 0) {
    ::setenv("QOVA_TEST_RESTART_REPORT", report.c_str(), 1);
    ::setenv("QOVA_TEST_RESTART_TEST", name, 1);
    ::setenv("GTEST_FILTER", (std::string("ProcessPlugin.") + name).c_str(), 1);
    if (before) before();
    PluginHarness h([](qova::shell::App& app) { qova::shell::plugins::install_process_plugin(app); });
    auto* p = h.app->state<qova::shell::plugins::ProcessControl>();
    if (!p || !p->restart(*h.app)) std::_Exit(3);
    std::exit(0);  // the restart happens on the way out
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  if (!in.good()) {
    ADD_FAILURE() << "the restarted process did not report";
    return std::nullopt;
  }
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

// In the restarted process: writes `text` as its report and ends.
void report_and_end(const char* report, const std::string& text) {
  std::ofstream(report) << text;
  std::_Exit(0);
}

// The restarted process sees none of the descriptors of the one it
// replaces, whether or not their owner asked for close-on-exec.
TEST(ProcessPlugin, TheRestartedProcessInheritsNoDescriptors) {
  if (const char* report = restart_report_path("TheRestartedProcessInheritsNoDescriptors")) {
    // The restarted process: lists its descriptors above the standard three.
    std::string fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(e.path().filename().string());
      std::error_code ec;
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (fd > 2 && target != "/proc/" + std::to_string(::getpid()) + "/fd")  // the listing's own
        fds += std::to_string(fd) + " -> " + target + "\n";
    }
    report_and_end(report, fds);
  }
  auto got = restarted_report("TheRestartedProcessInheritsNoDescriptors", [] {
    (void)::eventfd(0, 0);  // a library's descriptor, opened without close-on-exec
  });
  EXPECT_EQ(got, "");
}

// The restarted process starts with the quit signals blocked, so that one
// sent while it loads waits for its run loop's handlers (which let them in)
// instead of ending it; nothing else is blocked.
TEST(ProcessPlugin, TheRestartedProcessStartsWithOnlyTheQuitSignalsBlocked) {
  auto blocked_names = [](const sigset_t& set) {
    std::string text;
    for (int sig = 1; sig < SIGRTMIN; ++sig)
      if (::sigismember(&set, sig) == 1) text += std::string(::sigabbrev_np(sig)) + " ";
    return text;
  };
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  if (const char* report = restart_report_path("TheRestartedProcessStartsWithOnlyTheQuitSignalsBlocked"))
    report_and_end(report, blocked_names(mask));
  // What this process blocks (inherited by its child), and the three.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::sigaddset(&mask, sig);
  EXPECT_EQ(restarted_report("TheRestartedProcessStartsWithOnlyTheQuitSignalsBlocked"), blocked_names(mask));
}

TEST(WindowExtras, MinimumSizeAndMonitorQueries) {
  PluginHarness h([](qova::shell::App& app) { qova::shell::plugins::install_window_extras(app); });
  auto set = h.call("main", "plugin:window|set_min_size", {{"width", 960}, {"height", 640}});
  ASSERT_TRUE(set->ok) << set->error;
  auto bad = h.call("main", "plugin:window|set_min_size", {{"width", -1}, {"height", 640}});
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(h.call("launcher", "plugin:window|set_min_size", {{"width", 1}, {"height", 1}})->error,
            "Command plugin:window|set_min_size not allowed by ACL");
  auto monitors = h.call("launcher", "plugin:window|available_monitors");
  ASSERT_TRUE(monitors->ok) << monitors->error;
  EXPECT_EQ(monitors->value.size(), h.app->monitors().size());
  // Toolkit queries on a backend without a toolkit answer with a sentence.
  auto title = h.call("main", "plugin:window|title");
  EXPECT_FALSE(title->ok);
  EXPECT_EQ(title->error, "This window offers no such operation here.");
  EXPECT_EQ(h.call("main", "plugin:window|title", {{"label", "nope"}})->error, "There is no window labelled nope.");
}

TEST(WindowExtras, OnlyWindowCommandsLookForTheirWindow) {
  PluginHarness h([](qova::shell::App& app) { qova::shell::plugins::install_window_extras(app); });
  // A command on the application answers whatever label the call names.
  auto monitors = h.call("main", "plugin:window|available_monitors", {{"label", "nope"}});
  ASSERT_TRUE(monitors->ok) << monitors->error;
  EXPECT_EQ(monitors->value.size(), h.app->monitors().size());
  // Commands on a window refuse one that is not there before doing anything.
  for (const char* name : {"plugin:window|set_min_size", "plugin:window|title", "plugin:window|is_maximized"}) {
    EXPECT_EQ(h.call("main", name, {{"label", "nope"}, {"width", 1}, {"height", 1}})->error,
              "There is no window labelled nope.")
        << name;
  }
}

}  // namespace
}  // namespace qova_plugin_tests

namespace qova_plugin_tests {
namespace {

TEST(AllPlugins, InstallRegistersEveryServiceAndItsCommands) {
  qova::net::Endpoints endpoints;  // no release host: checks fail with a sentence
  PluginHarness h([&](qova::shell::App& app) {
    qova::shell::plugins::AllPlugins o;
    o.notifications = false;
    o.updater = qova::shell::plugins::default_updater_config(endpoints, "0.88.17");
    o.autostart = {"com.tessiro.desktop", "Qova", "/bin/true", {}};
    qova::shell::plugins::install_all(app, std::move(o));
  });
  using namespace qova::shell::plugins;
  EXPECT_NE(h.app->state<dialogs::Dialogs>(), nullptr);
  EXPECT_NE(h.app->state<clipboard::Clipboard>(), nullptr);
  EXPECT_NE(h.app->state<autostart::LaunchAtLogin>(), nullptr);
  EXPECT_NE(h.app->state<ProcessControl>(), nullptr);
  EXPECT_NE(h.app->state<Resources>(), nullptr);
  EXPECT_EQ(h.app->state<notifications::Notifier>(), nullptr);  // outside a bundle
  auto* defaults = h.app->state<UpdaterDefaults>();
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->config.http.user_agent, "qova-desktop/0.88.17");
  auto channel = defaults->with("https://releases.qova.test/qova-desktop/releases/r1/latest.json", nullptr);
  EXPECT_EQ(channel.endpoints,
            std::vector<std::string>{"https://releases.qova.test/qova-desktop/releases/r1/latest.json"});

  auto check = h.call("main", "plugin:updater|check");
  ASSERT_FALSE(check->ok);
  EXPECT_EQ(check->error, "No release host is configured, so there are no updates to check.");
  endpoints.release_host = "releases.qova.test";
  EXPECT_EQ(qova::shell::plugins::default_updater_config(endpoints, "1.0.0").endpoints,
            std::vector<std::string>{"https://releases.qova.test/qova-desktop/latest.json"});
  EXPECT_EQ(h.call("main", "plugin:notification|notify", {{"options", {{"title", "x"}}}})->error,
            "Command plugin:notification|notify not found");
}

}  // namespace
}  // namespace qova_plugin_tests
