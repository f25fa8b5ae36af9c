/*
 * Checks what happens between the launch of the process and the first window: the context built on
 * its own thread, the launch arguments, the default configuration and run_setup over a headless
 * App. Failures that end the process are provoked in child processes, where the exit code and the
 * complete error output are compared; failures that run_setup returns are compared as values. The
 * tests of the launch arguments and the quit signals need a real process as well, because they
 * depend on what the system shows or delivers to it. SetupFixture supplies the environment for the
 * run_setup tests, which then change single parts of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/process_args.h"
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/quit_signals.h"
#include "shell/harness.h"
#include "src/lib/setup.h"
#include "src/lib/startup.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is used to pass the current environment on to
// the started copy.
extern char** environ;

namespace qova_desktop_app_lib {
namespace {

using commands::Json;
using testing::Harness;

// A path counts as a bundle when one of its components ends in exactly ".app", at any depth and
// even as the last one. The comparison respects case, so "Qova.APP" does not count, and the suffix
// must close the component: "Qova.app.bak" ends in ".bak", and plain "app" lacks the dot.
TEST(Bundle, NotificationsOnlyFromAnApplicationBundle) {
  struct Case {
    const char* path;
    bool bundle;
  };
  const Case cases[] = {
      {"/Applications/Qova Desktop.app/Contents/MacOS/qova-desktop-app", true},
      {"/opt/build/app/Qova.app/Contents/MacOS/qova-desktop-app", true},
      {"/opt/Qova.app", true},
      {"/usr/local/bin/qova-desktop-app", false},
      {"/opt/Qova.APP/Contents/MacOS/qova-desktop-app", false},
      {"/opt/Qova.App/Contents/MacOS/qova-desktop-app", false},
      {"/opt/.app/x", true},
      {"/opt/app/x", false},
      {"/opt/Qova.app.bak/x", false},
      {"/opt/\xff\xfe.app/x", true},  // invalid UTF-8 is replaced, the suffix still counts
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runs_from_bundle(c.path), c.bundle) << c.path;
}

// The builder measures the stack from inside, as it runs on the thread in question. Writing to the
// local variable is fine because the context is returned only after the builder is done.
TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread; a freshly initialised attribute object would
    // give the defaults instead. What it fills in has to be destroyed again, as done below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_context(qova::web_assets::entries(), qova::web_assets::script_hashes());
  });
  // A lower bound, because the system may round a requested stack size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  ASSERT_FALSE(ctx.config.windows.empty());
  EXPECT_NE(ctx.assets.find("/index.html"), nullptr);
  EXPECT_TRUE(ctx.capabilities.allows("main", "window", "show"));
}

// The exception's own text, "bad" and "config" on two lines, must not show up: the line is fixed.
// fatal_start does print its argument, but turns a line break into a space, so "two\nlines" comes
// out as "two lines" and the output stays one line.
TEST(ContextThreadDeathTest, AFailingBuilderExitsWith101AfterExactlyOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      build_context_on_thread([]() -> AppContext { throw std::runtime_error("bad\nconfig"); }),
      ::testing::ExitedWithCode(101),
      ::testing::MatchesRegex("\\[shell\\] building the generated application context failed during creation\n"));
  EXPECT_EXIT(fatal_start("no app data dir"), ::testing::ExitedWithCode(101),
              ::testing::MatchesRegex("no app data dir\n"));
  EXPECT_EXIT(fatal_start("two\nlines"), ::testing::ExitedWithCode(101), ::testing::MatchesRegex("two lines\n"));
}

TEST(StartupDeathTest, WithoutADisplayTheLineSaysThatOneIsNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* display;
    const char* wayland;
    const char* line;
  };
  // A null pointer means the variable is not set and an empty string means set but empty. The
  // second case shows that an empty WAYLAND_DISPLAY is left out of the message just like an unset
  // one.
  const Case cases[] = {
      {nullptr, nullptr,
       "[shell] The app needs a display, and none could be opened (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"},
      {":4077", "", "[shell] The app needs a display, and none could be opened (DISPLAY is \":4077\").\n"},
      {":4077", "qova-no-such-display",
       "[shell] The app needs a display, and none could be opened (DISPLAY is \":4077\", WAYLAND_DISPLAY is "
       "\"qova-no-such-display\").\n"},
  };
  // Removing the variable for null matters: leaving it alone would let the display of the test run
  // through and the loop might start.
  auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const auto& c : cases) {
    // The variables are changed inside the statement, so only the child sees it and the cases
    // don't affect each other. Should the loop run after all, the child leaves with 0, which fails
    // the check for 101. The output is compared in full, so an extra warning line would fail too.
    EXPECT_EXIT(
        {
          set("DISPLAY", c.display);
          set("WAYLAND_DISPLAY", c.wayland);
          auto code = qova::shell::gtk::run(qova::shell::Builder{}, {});
          if (code) std::_Exit(0);
          fatal_start(run_failure_line(code.error()));
        },
        ::testing::ExitedWithCode(101), ::testing::StrEq(c.line))
        << (c.display ? c.display : "(no DISPLAY)");
  }
  // Any other failure to build the application still says so.
  EXPECT_EQ(run_failure_line(qova::base::Error("The loop could not start.")),
            "[shell] building the application failed: The loop could not start.");
}

// A launch's links are read whole and then hidden where the system shows
// the process's arguments; the program name and flags stay as they are.
TEST(LaunchArguments, TheLinksAreReadThenHiddenFromTheProcessArguments) {
  // The test plays both parts. Started normally it launches its own binary again with this
  // variable set; the copy takes this branch, writes its report and exits before it could launch
  // another.
  if (const char* report = std::getenv("QOVA_TEST_LAUNCH_REPORT")) {
    // The started copy: what it read, then what the system shows right away.
    const auto& read = launch_arguments();
    // Must come after launch_arguments(), whose first call does the hiding; read earlier, the
    // links would still be visible.
    const auto shown = qova::base::own_command_line();
    std::ofstream out(report);
    for (const auto& a : read) out << "read " << a << "\n";
    for (const auto& a : shown) out << "shown " << a << "\n";
    // Equal addresses show that a second call returns the stored list. Reading the arguments
    // afresh would by now give the masked ones.
    out << "again " << (&launch_arguments() == &read) << "\n";
    // Closed by hand because _Exit runs no destructors and flushes no streams; the report could
    // otherwise stay empty.
    out.close();
    std::_Exit(0);
  }
  qova::testing::TempDir dir("qova-launch-args");
  const std::string report = (dir.path() / "report.txt").string();
  // The path of the running binary itself, so the copy is the same build wherever the tests are
  // started from.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter makes the copy run this one test. The rest mixes a link, a flag, a link with its
  // scheme in capitals and a bare scheme that has nothing behind it to hide.
  std::vector<std::string> args = {exe,
                                   "--gtest_filter=LaunchArguments.TheLinksAreReadThenHiddenFromTheProcessArguments",
                                   "qova://auth?token=launch-secret-93",
                                   "--automation",
                                   "QOVA://app/inbox?x=launch-secret-94",
                                   "qova:"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QOVA_TEST_LAUNCH_REPORT=" + report);
  // The pointers lead into the strings' own storage, so the vector must not be changed while they
  // are in use. The closing null pointer is how the called program finds the end of the list.
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = 0;
  // Returns the error number directly instead of setting errno, so 0 means the copy was started.
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  std::stringstream got;
  got << in.rdbuf();
  std::string want;
  // The program must get its links unchanged: the report lists every argument as it was passed,
  // the program name included.
  for (const auto& a : args) want += "read " + a + "\n";
  // The scheme and its colon stay as written, and each further character becomes one asterisk, so
  // the length is kept: the first link has 34 characters, 5 of them "qova:", which leaves 29
  // asterisks. The capital scheme is recognised too, and "qova:" alone comes out unchanged.
  const std::vector<std::string> shown = {args[0],
                                          args[1],
                                          "qova:" + std::string(args[2].size() - 5, '*'),
                                          "--automation",
                                          "QOVA:" + std::string(args[4].size() - 5, '*'),
                                          "qova:"};
  for (const auto& a : shown) want += "shown " + a + "\n";
  want += "again 1\n";
  EXPECT_EQ(got.str(), want);
}

// The loop's handlers of the quit signals: a signal sent before they are
// in (the restarted process starts with them blocked) waits and then ends
// the loop with 0; one sent while the app quits, or after its loop has
// ended, changes nothing. Any of them reaching the default action would
// end the child by the signal instead of with the loop's code.
TEST(QuitSignalsDeathTest, CaughtFromTheLoopsStartUntilTheProcessEnds) {
  // The real GTK loop runs here, which needs a display.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/with-services)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells what happened: 0 when the pending signal ended the loop, 7 when
  // the timer had to, 9 when the loop could not be run. A signal that kills the child is no exit
  // by code and fails the check as well.
  EXPECT_EXIT(
      {
        const sigset_t quit = qova::shell::quit_signal_set();
        ::pthread_sigmask(SIG_BLOCK, &quit, nullptr);
        ::raise(SIGTERM);  // pending until the loop catches it
        qova::shell::Builder builder;
        builder.setup = [](qova::shell::App& app) -> qova::base::Result<void> {
          // A loop that never hears the signal ends with 7 instead.
          g_timeout_add_seconds(
              20,
              [](gpointer app) -> gboolean {
                // The pointer is the App handed to setup, which is still there as long as its loop
                // calls this timer.
                static_cast<qova::shell::App*>(app)->exit(7);
                return G_SOURCE_REMOVE;
              },
              &app);
          return {};
        };
        builder.run_event = [](qova::shell::App&, qova::shell::RunEvent event) {
          // Raised while the quit is already under way. It must neither kill the process nor
          // replace the exit code 0.
          if (event == qova::shell::RunEvent::Exit) ::raise(SIGHUP);  // a second one while quitting
        };
        auto code = qova::shell::gtk::run(std::move(builder), {});
        ::raise(SIGTERM);  // and more once the loop is over
        ::raise(SIGINT);
        std::_Exit(code ? *code : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

// Holds the built-in configuration to literal values, so a change there has to be repeated here
// knowingly. The count is checked with ASSERT because the window is then read by index.
TEST(Config, TheMainWindowDefinition) {
  auto c = default_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Qova Workspace");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.size, (qova::shell::Size{1460, 800}));
  EXPECT_EQ(w.min_size, (qova::shell::Size{960, 640}));
  EXPECT_FALSE(w.position.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.drag_drop);
  EXPECT_EQ(c.identifier, "com.tessiro.desktop");
  EXPECT_EQ(c.version, "0.88.17");
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"qova"});
  EXPECT_EQ(c.updater.endpoint_path, "/qova-desktop/latest.json");
}

// Made anew for each test, so a changed config or a recorded path does not carry over to the next
// one.
struct SetupFixture : ::testing::Test {
  Harness h;
  AppConfig config = default_config();
  // The directories start_diagnostics was called with; empty means that it was not called.
  std::vector<std::filesystem::path> diagnostics;
  // The result points at this fixture's config and its diagnostics list, so it must not outlive
  // the fixture. A test with a harness of its own also has to replace the states, which belong to
  // h.
  SetupEnv env() {
    SetupEnv e;
    e.config = &config;
    e.states = h.states;
    e.data_dir = [] { return qova::base::Result<std::filesystem::path>("/tmp/qova-data"); };
    e.local_data_dir = [] { return qova::base::Result<std::filesystem::path>("/tmp/qova-local"); };
    // Fails by default, which keeps diagnostics off; a test that wants them supplies a directory
    // instead.
    e.log_dir = [] {
      return qova::base::Result<std::filesystem::path>(std::unexpected(qova::base::Error("NO_DIR", "no")));
    };
    e.start_diagnostics = [this](qova::shell::App&, const std::filesystem::path& p) { diagnostics.push_back(p); };
    e.stand_ins = testing::quiet_stand_ins();
    return e;
  }
};

TEST_F(SetupFixture, CreatesTheMainWindowFromTheFirstConfiguredWindow) {
  ASSERT_TRUE(run_setup(*h.app, env()));
  // The configuration the window was created with, which lets the test compare fields that come
  // straight from the configured entry.
  auto* w = h.app->config_of("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Qova Workspace");
  EXPECT_EQ(w->size, (qova::shell::Size{1460, 800}));
  EXPECT_TRUE(static_cast<bool>(w->on_new_window));
  // Commands reach the application through managed state.
  EXPECT_EQ(h.states->get<qova::shell::App>(), h.app.get());
  EXPECT_EQ(h.call("main", "greet", {{"name", "x"}})->value, Json("Hello, x! Qova says hi."));
}

// The first entry decides, whatever its label: "workspace" is created with its own settings, and
// no window called "main" is added beside it.
TEST_F(SetupFixture, FirstWindowIsUsedEvenWhenItIsNotMain) {
  config.windows[0].label = "workspace";
  config.windows[0].transparent = false;
  ASSERT_TRUE(run_setup(*h.app, env()));
  EXPECT_NE(h.app->config_of("workspace"), nullptr);
  EXPECT_FALSE(h.app->config_of("workspace")->transparent);
  EXPECT_EQ(h.app->window("main"), nullptr);
}

TEST_F(SetupFixture, FailuresThatStopStartUp) {
  struct Case {
    std::string name;
    std::function<void(AppConfig&, SetupEnv&)> change;
    std::string code, message;
  };
  auto no_dir = [] {
    return qova::base::Result<std::filesystem::path>(std::unexpected(qova::base::Error("NO_DIR", "x")));
  };
  // The change functions receive the configuration and the environment of their own case. The two
  // directory failures must come back as "fatal" with a fixed message, in place of the "NO_DIR"
  // and "x" of the failing function; the missing window has an empty code and a message of its
  // own.
  const std::vector<Case> cases = {
      {"no windows", [](AppConfig& c, SetupEnv&) { c.windows.clear(); }, "",
       "The application configuration lists no windows, so there is no main window to create."},
      {"no data dir", [&](AppConfig&, SetupEnv& e) { e.data_dir = no_dir; }, "fatal", "no app data dir"},
      {"no local dir", [&](AppConfig&, SetupEnv& e) { e.local_data_dir = no_dir; }, "fatal", "no local app data dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App and registry per case, because a setup that stops part of the way may already have
    // registered some state.
    Harness fresh;
    AppConfig cfg = default_config();
    SetupEnv e = env();
    e.config = &cfg;
    e.states = fresh.states;
    // Applied last, after the environment points at this case's configuration; earlier assignments
    // would overwrite what a case has changed.
    c.change(cfg, e);
    auto r = run_setup(*fresh.app, e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(SetupFixture, DiagnosticsStartOnlyWithALogDirectory) {
  ASSERT_TRUE(run_setup(*h.app, env()));
  EXPECT_NE(h.app->window("main"), nullptr);
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_EQ(h.call("main", "get_platform")->value, Json("macos"));

  // A second harness, so that setup does not run twice on the same App. The diagnostics list is
  // still the fixture's, and the first half left it empty.
  Harness other;
  SetupEnv e = env();
  e.states = other.states;
  e.log_dir = [] { return qova::base::Result<std::filesystem::path>("/tmp/qova-logs"); };
  ASSERT_TRUE(run_setup(*other.app, e));
  // The full comparison covers both the directory passed on and that diagnostics were started
  // once.
  EXPECT_EQ(diagnostics, std::vector<std::filesystem::path>{"/tmp/qova-logs"});
}

}  // namespace
}  // namespace qova_desktop_app_lib
