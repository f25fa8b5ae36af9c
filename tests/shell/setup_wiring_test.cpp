// The setup hook, the command table and the hooks as the modules are wired
// into them: shared state, the dialogs behind the file commands, the tray,
// cold deep links and the clean-up of file work when a page reloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/shell/plugins/autostart.h"
#include "platform/shell/plugins/dialogs_scripted.h"
#include "shell/harness.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/session_state.h"
#include "src/accounts/oauth/connect_hooks.h"
#include "src/files/dialog_pickers.h"
#include "src/files/state.h"
#include "src/lib/lib.h"
#include "src/lib/setup.h"
#include "src/meetings/meeting_capture/meeting_capture.h"
#include "src/releases/release_channel/release_channel.h"
#include "src/scheduler/engine.h"
#include "src/scheduler/settings.h"
#include "src/shell/app_link/app_link.h"
#include "src/shell/app_link/deep_links.h"
#include "src/shell/tray/tray.h"
#include "src/stores/memory_spill/store.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib {
namespace {

using commands::Json;
using qova::shell::plugins::dialogs::ScriptedDialogs;
using testing::Harness;
namespace fs = std::filesystem;

// A tray facility that builds icons and menus in memory, or fails.
struct MemoryTray : tray::TrayShell {
  // Keeps just the item ids in the order they were appended, with "-" for a separator, so a test
  // can compare the whole layout with a plain list of strings.
  struct Menu : tray::TrayMenu {
    std::vector<std::string> ids;
    qova::base::Result<void> append_item(const tray::Item& item) override {
      ids.push_back(item.id);
      return {};
    }
    qova::base::Result<void> append_separator() override {
      ids.push_back("-");
      return {};
    }
  };
  // Accepts a replacement menu and drops it: MemoryTray::menu therefore shows the menu the icon
  // was created with, not a later one.
  struct Icon : tray::TrayIcon {
    qova::base::Result<void> set_menu(std::shared_ptr<tray::TrayMenu>) override { return {}; }
  };
  // Any text here makes create_icon fail with it. It has to be set before setup runs, which is why
  // Wired takes it in its constructor.
  std::string failure;
  // Copied from the menu handed to create_icon; stays empty when the icon could not be made.
  std::vector<std::string> menu;
  // The handler the tray code passed in. Calling it with an item id plays a click on that item; it
  // is empty until create_icon has succeeded, so a test with a failing tray must not call it.
  tray::MenuHandler on_menu;

  qova::base::Result<std::shared_ptr<tray::TrayMenu>> create_menu() override {
    return std::shared_ptr<tray::TrayMenu>(std::make_shared<Menu>());
  }
  qova::base::Result<std::shared_ptr<tray::TrayIcon>> create_icon(const tray::TrayIconOptions&,
                                                                  std::shared_ptr<tray::TrayMenu> m,
                                                                  tray::MenuHandler handler) override {
    // Checked before anything is stored, so a failed creation leaves neither a menu nor a handler
    // behind.
    if (!failure.empty()) return qova::base::fail(failure);
    // The cast is unchecked. It holds because create_menu makes nothing but Menu objects, so a
    // menu from another facility must not be passed here.
    menu = std::static_pointer_cast<Menu>(m)->ids;
    on_menu = std::move(handler);
    return std::shared_ptr<tray::TrayIcon>(std::make_shared<Icon>());
  }
};

using qova::testing::TempDir;

struct Wired {
  TempDir data;
  AppConfig config = default_config();
  std::shared_ptr<MemoryTray> tray = std::make_shared<MemoryTray>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  // Stand-ins for the start-up threads beyond the quiet ones; null: left out.
  std::shared_ptr<meeting::WatcherStart> watcher;
  std::shared_ptr<browser::LeftoverSweep> sweep;
  std::unique_ptr<Harness> h;

  // The links stand for those the program was launched with. They move into the closure, which
  // keeps them for as long as the harness needs it, and reach the App through the deep link plugin
  // rather than as a link opened later.
  explicit Wired(std::vector<std::string> launch_links = {}, std::string tray_failure = {}) {
    tray->failure = std::move(tray_failure);
    h = std::make_unique<Harness>(
        std::function<void(commands::Table&)>{},
        std::vector<std::function<void(qova::shell::App&)>>{[links = std::move(launch_links)](qova::shell::App& app) {
          app_link::install_deep_link_plugin(app, nullptr, links);
        }});
    // Registered under the interface type on purpose: state is looked up by type, and a deduced
    // argument would file the object as ScriptedDialogs, where code asking for Dialogs would not
    // find it.
    h->app->manage<qova::shell::plugins::dialogs::Dialogs>(dialogs);
  }

  // Runs the real setup with both data directories pointing at the same temporary folder, so files
  // of either kind can be looked for under data.path(). The tests check the result first, since
  // most of what they read afterwards exists only once setup has succeeded.
  qova::base::Result<void> setup() {
    SetupEnv e;
    e.config = &config;
    e.states = h->states;
    // A copy, captured by value below, so the directory functions stay valid even if they are kept
    // after this call has returned.
    auto dir = data.path();
    e.data_dir = [dir] { return qova::base::Result<fs::path>(dir); };
    e.local_data_dir = e.data_dir;
    e.stand_ins = testing::quiet_stand_ins();
    commands::add_stand_in<tray::TrayShell>(e.stand_ins, tray);
    if (watcher) commands::add_stand_in(e.stand_ins, watcher);
    if (sweep) commands::add_stand_in(e.stand_ins, sweep);
    return run_setup(*h->app, e);
  }
};

// Looks the states up in the registry by type. Pointers that are used afterwards are checked with
// ASSERT, so a missing module ends the test with a plain failure instead of a null dereference.
TEST(SetupWiring, RegistersTheSharedStateOfEveryWiredModule) {
  Wired w;
  ASSERT_TRUE(w.setup());
  const auto& s = *w.h->states;
  EXPECT_NE(s.get<app_link::PendingMagicLink>(), nullptr);
  EXPECT_NE(s.get<app_link::PendingAppLink>(), nullptr);
  ASSERT_NE(s.get<files::AppFilesState>(), nullptr);
  // The grants file lies directly in the data directory, not in a folder below it.
  EXPECT_EQ(s.get<files::AppFilesState>()->grants_path().parent_path(), w.data.path());
  EXPECT_NE(s.get<files::FolderPicker>(), nullptr);
  EXPECT_NE(s.get<files::SavePicker>(), nullptr);
  ASSERT_NE(s.get<release_channel::ReleaseChannelState>(), nullptr);
  EXPECT_EQ(s.get<release_channel::ReleaseChannelState>()->size(), 0u);
  // The updater has to compare releases with the version the App itself reports; two sources for
  // that number could drift apart.
  EXPECT_EQ(s.get<release_channel::ReleaseChannelState>()->settings().updater.current_version, w.h->app->version());
  // The same objects for modules that look state up through the App.
  EXPECT_EQ(w.h->app->state<files::AppFilesState>(), s.get<files::AppFilesState>());
  EXPECT_EQ(w.h->app->state<app_link::PendingAppLink>(), s.get<app_link::PendingAppLink>());
  ASSERT_NE(s.get<meeting_capture::MeetingCapture>(), nullptr);
  EXPECT_EQ(w.h->app->state<meeting_capture::MeetingCapture>(), s.get<meeting_capture::MeetingCapture>());
  // The grant store is only read at start.
  EXPECT_FALSE(fs::exists(s.get<files::AppFilesState>()->grants_path()));
  // The spill store lies under the local data directory and is not made yet.
  ASSERT_NE(s.get<memory_spill::MemorySpillState>(), nullptr);
  // The generation starts at 0; the reload test below counts its steps from there.
  EXPECT_EQ(s.get<memory_spill::MemorySpillState>()->current_generation(), 0u);
  EXPECT_FALSE(fs::exists(w.data.path() / "inactive-memory"));
}

// Checks a subset: a command missing from the table fails with its name, while a command missing
// from this list goes unnoticed. A new row should therefore be added here too. The position is
// fixed for "greet" alone.
TEST(SetupWiring, TheCommandTableCarriesTheWiredModulesRows) {
  auto names = build_command_table()->names();
  // The set is for the lookups; the vector is kept because the last check needs the table's order.
  std::set<std::string> have(names.begin(), names.end());
  for (const char* name : {"greet",
                           "get_platform",
                           "take_pending_magic_link",
                           "take_pending_app_link",
                           "get_platform_info",
                           "set_tray_menu",
                           "set_telemetry_dev_mode",
                           "set_telemetry_user",
                           "get_stored_email",
                           "get_stored_api_key",
                           "get_stored_session",
                           "get_stored_profile",
                           "auth_send_otp",
                           "auth_login",
                           "auth_request_magic_link",
                           "auth_magic_link",
                           "auth_register_session",
                           "verify_session",
                           "refresh_profile",
                           "auth_sign_out",
                           "auth_abort_login",
                           "app_files_execute",
                           "app_file_grants_list",
                           "app_file_grant_pick",
                           "app_file_grant_set_write",
                           "app_file_grant_revoke",
                           "release_channel_check",
                           "release_channel_download",
                           "release_channel_install",
                           "release_channel_discard",
                           "memory_spill_open",
                           "memory_spill_begin",
                           "memory_spill_append",
                           "memory_spill_finish",
                           "memory_spill_read",
                           "memory_spill_remove",
                           "memory_spill_clear",
                           "save_artefact",
                           "read_artefact_data",
                           "resolve_artefact_download_url",
                           "resolve_meeting_audio_url",
                           "capture_view_snapshot"})
    EXPECT_TRUE(have.count(name)) << name;
  // Guards the index on the next line, which would be undefined on an empty table.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "greet");
}

TEST(SetupWiring, ColdLinksAreStoredWithoutEventsAndTakenOnce) {
  Wired w({"qova://app/inbox", "qova://auth?token=cold-1"});
  ASSERT_TRUE(w.setup());
  auto& h = *w.h;
  EXPECT_EQ(h.call("main", "take_pending_app_link")->value, Json("/apps/inbox"));
  EXPECT_EQ(h.call("main", "take_pending_app_link")->value, Json(nullptr));
  EXPECT_EQ(h.call("main", "take_pending_magic_link")->value, Json("cold-1"));
  EXPECT_EQ(h.call("main", "take_pending_magic_link")->value, Json(nullptr));
  EXPECT_TRUE(h.app->events().empty());
}

// The scripted answers are used up in the order they were queued: a folder, then a dismissal, then
// a failure. Each pick below takes the next one, so adding a pick means adding an answer at the
// matching place.
TEST(SetupWiring, TheGrantPickerIsTheDialogsPluginOverMain) {
  Wired w;
  ASSERT_TRUE(w.setup());
  TempDir folder;
  w.dialogs->answer_folder(std::optional<fs::path>(folder.path()));
  w.dialogs->answer_folder(std::optional<fs::path>());  // dismissed
  // A failure is different from the empty optional above: the dialog was never shown, so the user
  // has not answered at all.
  w.dialogs->answer_folder(qova::base::fail("No display is available for the folder picker."));

  auto picked = w.h->call("main", "app_file_grant_pick");
  ASSERT_TRUE(picked->error.empty()) << picked->error;
  // The grant holds the resolved path. Comparing with the canonical form keeps the test right when
  // the temporary directory is reached through a symbolic link.
  EXPECT_EQ(picked->value["path"], Json(fs::canonical(folder.path()).string()));
  ASSERT_EQ(w.dialogs->folder_requests().size(), 1u);
  EXPECT_EQ(w.dialogs->folder_requests()[0].parent_label, "main");
  // No starting folder is suggested to the dialog.
  EXPECT_FALSE(w.dialogs->folder_requests()[0].start_in.has_value());

  auto dismissed = w.h->call("main", "app_file_grant_pick");
  EXPECT_TRUE(dismissed->error.empty()) << dismissed->error;
  // A dismissal is an ordinary answer, null without an error, so the page need not tell it apart
  // from a failure by its text.
  EXPECT_EQ(dismissed->value, Json(nullptr));
  // Still the one grant from the first pick; the dismissed dialog added nothing.
  EXPECT_EQ(w.h->call("main", "app_file_grants_list")->value.size(), 1u);
  // The first grant wrote the store, which setup alone leaves uncreated.
  EXPECT_TRUE(fs::exists(w.h->states->get<files::AppFilesState>()->grants_path()));

  // A dialog that cannot be shown grants nothing.
  (void)w.h->call("main", "app_file_grant_pick");
  // The reply to the failed pick is deliberately not looked at; what counts is that the list has
  // not grown.
  EXPECT_EQ(w.h->call("main", "app_file_grants_list")->value.size(), 1u);
}

TEST(SetupWiring, TheWatcherAndTheLeftoverSweepStartThroughTheirStandIns) {
  Wired w;
  std::vector<qova::shell::App*> watched;
  int sweeps = 0;
  w.watcher = std::make_shared<meeting::WatcherStart>(
      meeting::WatcherStart{[&](qova::shell::App& app) { watched.push_back(&app); }});
  w.sweep = std::make_shared<browser::LeftoverSweep>(browser::LeftoverSweep{[&] { ++sweeps; }});
  ASSERT_TRUE(w.setup());
  // Compares the whole vector, so this covers both that the watcher got this harness's App and
  // that it was started exactly once.
  EXPECT_EQ(watched, std::vector<qova::shell::App*>{w.h->app.get()});
  EXPECT_EQ(sweeps, 1);
}

// The variable in the test's name is removed before the picker is made, so a value left in the
// environment of the test run cannot replace the dialog.
TEST(SetupWiring, TheSavePickerIsTheDialogsPluginUnlessTheTestFolderIsSet) {
  Wired w;
  ASSERT_TRUE(w.setup());
  ::unsetenv("QOVA_TEST_SAVE_DIR");
  auto picker = files::dialog_save_picker(*w.h->app);
  w.dialogs->answer_save(std::optional<fs::path>("/tmp/out/report.pdf"));
  w.dialogs->answer_save(std::optional<fs::path>());
  files::SaveOutcome first, second;
  std::atomic<bool> finished{false};
  // The picks run on a worker while this thread keeps the App's loop going, so work the picker
  // hands to the main thread can be done. Joining the worker before running the loop could leave
  // both waiting for each other.
  std::thread worker([&] {
    first = picker->pick_save_path("report.pdf");
    second = picker->pick_save_path("other.txt");
    // Set after both outcomes are written, so the loop below does not end between the two picks.
    // The join then makes the plain variables safe to read here.
    finished = true;
  });
  w.h->app->run_until([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(std::holds_alternative<files::SavePath>(first));
  EXPECT_EQ(std::get<files::SavePath>(first).path, fs::path("/tmp/out/report.pdf"));
  // The empty optional from the script becomes its own outcome, not an empty path.
  EXPECT_TRUE(std::holds_alternative<files::SaveDismissed>(second));
  ASSERT_EQ(w.dialogs->save_requests().size(), 2u);
  EXPECT_EQ(w.dialogs->save_requests()[0].file_name, "report.pdf");
  EXPECT_EQ(w.dialogs->save_requests()[0].parent_label, "main");
}

// Follows one window through closing, reopening and quitting. With a tray in place a close by the
// user hides main and the run goes on without an exit code; the menu's "quit" is what sets the
// code to 0. The next test shows the same close without a tray.
TEST(SetupWiring, WithATrayClosingMainHidesItAndQuitEndsTheRun) {
  Wired w;
  ASSERT_TRUE(w.setup());
  auto& app = *w.h->app;
  EXPECT_EQ(w.tray->menu, (std::vector<std::string>{"open", "settings", "-", "quit"}));
  app.user_close("main");
  // The window must still exist after the close: "open" shows it again rather than building a new
  // one.
  ASSERT_NE(app.window("main"), nullptr);
  EXPECT_FALSE(*app.window("main")->is_visible());
  EXPECT_FALSE(app.exit_code());
  w.tray->on_menu("open");
  EXPECT_TRUE(*app.window("main")->is_visible());
  w.tray->on_menu("quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(SetupWiring, AFailingTrayIsOneLineAndStartUpGoesOn) {
  Wired w({}, "no status notifier host");
  ::testing::internal::CaptureStderr();
  auto r = w.setup();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  const std::string line = "[tray] setup failed (continuing without tray): no status notifier host\n";
  auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching from one past the first match finds a second "[tray]" anywhere later in the output,
  // so a failure reported twice is caught.
  EXPECT_EQ(err.find("[tray]", at + 1), std::string::npos) << err;
  // No close-to-tray: closing main ends the run; commands still work.
  EXPECT_EQ(w.h->call("main", "get_platform")->value, Json("macos"));
  // The command stays in the table without a tray and answers with an error of its own.
  EXPECT_EQ(w.h->call("main", "set_tray_menu", {{"entries", Json::array()}})->error, "tray not found");
  w.h->app->user_close("main");
  EXPECT_EQ(w.h->app->exit_code(), 0);
}

// The clean-up hangs on two conditions, the window being main and the load having just started.
// The launcher's load fails the first, main's Finished event fails the second, and neither may
// disturb running work. Main's Started event then meets both.
TEST(SetupWiring, AReloadCancelsTheWatchesOfMainButNotForOtherPages) {
  Wired w;
  ASSERT_TRUE(w.setup());
  auto& app = *w.h->app;
  qova::shell::WindowConfig launcher;
  launcher.label = "launcher";
  ASSERT_TRUE(app.create_window(launcher));
  auto* state = w.h->states->get<files::AppFilesState>();
  qova::rt::CancelToken watch;
  // The registered token shares its state with the local one, which is how the test sees a
  // cancellation made inside the module.
  ASSERT_TRUE(state->register_watch("w-1", watch));

  auto* spill = w.h->states->get<memory_spill::MemorySpillState>();
  app.load_page("launcher", qova::shell::PageLoad::Started, "qova-app://localhost/launcher.html");
  EXPECT_FALSE(watch.cancelled());
  EXPECT_EQ(spill->current_generation(), 0u);
  EXPECT_EQ(state->running_watches(), 1u);
  app.load_page("main", qova::shell::PageLoad::Finished, "qova-app://localhost/index.html");
  EXPECT_FALSE(watch.cancelled());

  app.load_page("main", qova::shell::PageLoad::Started, "qova-app://localhost/index.html");
  EXPECT_TRUE(watch.cancelled());
  // Cancelled watches are also dropped from the count, not merely flagged.
  EXPECT_EQ(state->running_watches(), 0u);
  // The main page's spill sessions end with it.
  EXPECT_EQ(spill->current_generation(), 1u);

  // Destroying main cancels a watch begun afterwards as well.
  qova::rt::CancelToken later;
  // A reload does not close the registry: a watch can be registered afterwards and is cancelled by
  // the next clean-up.
  ASSERT_TRUE(state->register_watch("w-2", later));
  ASSERT_TRUE(app.window("main")->destroy());
  EXPECT_TRUE(later.cancelled());
  // Destroying the window ends the spill sessions as a reload does, so the generation moves from 1
  // to 2.
  EXPECT_EQ(spill->current_generation(), 2u);
}

TEST(SetupWiring, TheConnectsBringForwardWhatTheSignInsDo) {
  Wired w;
  ASSERT_TRUE(w.setup());
  int focused = 0;
  auth::BrowserSignInHooks hooks;
  hooks.focus_main_window = [&focused] { ++focused; };
  auto state = auth::session_state().value();
  state->set_hooks(std::move(hooks));
  // Empty hooks leave the connects with no focus function of their own. The call that follows must
  // then end up in the one the sign-ins use, which raises the counter to 1.
  oauth::set_connect_hooks({});
  oauth::connect_hooks().focus_main_window();
  EXPECT_EQ(focused, 1);
  // The hook refers to a local variable of this test while the session state can outlive it, so it
  // is taken out before the counter goes.
  state->set_hooks({});
}

TEST(SetupWiring, SchedulerStateAndCommandsWithLaunchAtLoginFromTheSettings) {
  Wired w;
  using qova::shell::plugins::autostart::LaunchAtLogin;
  // The environment is a map with the configuration directory inside the temporary folder, so
  // switching the entry on and off does not touch the login items of whoever runs the tests.
  auto entry = std::make_shared<LaunchAtLogin>(
      qova::shell::plugins::autostart::Options{"ai.qova.test", "Qova", "/usr/bin/true", {}},
      qova::base::env_from_map({{"XDG_CONFIG_HOME", (w.data.path() / "config").string()}}));
  ASSERT_TRUE(entry->enable());  // left over from an earlier run
  // Has to be managed before setup, which brings the entry in line with the stored settings:
  // enabled above, it is off again afterwards.
  w.h->app->manage<LaunchAtLogin>(entry);
  ASSERT_TRUE(w.setup());
  const auto& s = *w.h->states;
  ASSERT_NE(s.get<scheduler::Store>(), nullptr);
  EXPECT_EQ(s.get<scheduler::Store>()->path(), w.data.path() / "scheduled-tasks.json");
  EXPECT_NE(s.get<scheduler::SettingsState>(), nullptr);
  EXPECT_NE(s.get<scheduler::SchedulerState>(), nullptr);
  EXPECT_NE(s.get<scheduler::Runner>(), nullptr);
  ASSERT_NE(s.get<scheduler::ActiveUserPath>(), nullptr);
  EXPECT_FALSE(*entry->is_enabled());  // no settings file: off

  EXPECT_EQ(w.h->call("main", "tasks_list")->value, Json::array());
  // Changing the setting reaches the login entry during the command itself; no restart is needed.
  EXPECT_TRUE(w.h->call("main", "tasks_set_settings", {{"newSettings", {{"launchAtLogin", true}}}})->ok);
  EXPECT_TRUE(*entry->is_enabled());
  // The active user is u1, while the task below belongs to u2. Creating it is allowed; running it
  // by hand for u1 is refused.
  EXPECT_TRUE(w.h->call("main", "tasks_set_active_user", {{"userId", "u1"}})->ok);
  auto created = w.h->call(
      "main", "task_create",
      {{"input",
        {{"title", "t"},
         {"prompt", "p"},
         {"agentId", "a"},
         {"orgId", "o"},
         {"userId", "u2"},
         {"schedule", {{"kind", "recurring"}, {"rule", {{"freq", "daily"}, {"atTime", "09:00"}, {"tz", "UTC"}}}}},
         {"source", "chat"},
         {"devMode", false}}}});
  ASSERT_TRUE(created->ok) << created->error;
  // Uses the id from the creation reply, so the refusal is about the owner and not about an
  // unknown task.
  auto refused = w.h->call("main", "task_run_now", {{"id", created->value["id"]}, {"expectedUser", "u1"}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "This task belongs to another account \u2014 switch accounts to run it.");
}

#ifdef QOVA_TEST_BUILD
// Runs the real start-up in a child process. The file names the key "apiBase" twice, which a
// lenient parser would settle by quietly taking one of the two addresses; here it must end the
// process with code 101.
TEST(StartUpDeathTest, UnreadableEndpointSettingsStopStartUpWithOneLine) {
  // This style starts the test binary again for the child instead of only forking, which matters
  // once earlier tests have started threads. The child repeats the lines up to the EXPECT_EXIT, so
  // it writes its own file and sets the variable itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto file = dir.path() / "endpoints.json";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(R"({"apiBase":"https://a.example","apiBase":"https://b.example"})", f);
  std::fclose(f);
  ::setenv("QOVA_ENDPOINTS_FILE", file.c_str(), 1);
  // The pattern has to match the whole error output, and its character classes exclude line
  // breaks, so a second line would fail the test.
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(101),
              ::testing::MatchesRegex("\\[net\\] the endpoint settings could not be read: [^\n]*duplicate[^\n]*\n"));
  ::unsetenv("QOVA_ENDPOINTS_FILE");
}
#endif

}  // namespace
}  // namespace qova_desktop_app_lib
