#include "src/lib/setup.h"

#include <functional>
#include <string_view>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/xdg.h"
#include "platform/net/endpoints.h"
#include "platform/shell/plugins/dialogs.h"
#include "platform/shell/plugins/plugins.h"
#include "src/shell/app_link/app_link.h"
#include "src/shell/app_link/deep_links.h"
#include "src/accounts/auth/auth.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/browser_bridge/browser/bridge.h"
#include "src/files/folder_picker.h"
#include "src/files/save_picker.h"
#include "src/files/state.h"
#include "src/files/test_save_picker.h"
#include "src/diagnostics/hang_report/report.h"
#include "src/diagnostics/hang_watch/hang_watch.h"
#include "src/shell/history_nav/history_nav.h"
#include "src/shell/launcher/launcher.h"
#include "src/lib/hooks.h"
#include "src/shell/main_window/main_window.h"
#include "src/meetings/meeting/meeting.h"
#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"
#include "src/meetings/meeting_capture/meeting_capture.h"
#include "src/stores/memory_spill/store.h"
#include "src/diagnostics/native_log/native_log.h"
#include "src/accounts/oauth/connect_hooks.h"
#include "src/shell/power/power.h"
#include "src/releases/release_channel/release_channel.h"
#include "src/scheduler/setup.h"
#include "src/shell/sleep_watch/sleep_watch.h"
#include "src/shell/tray/tray.h"

namespace qova_desktop_app_lib {
namespace {

using qova::base::Result;
using qova::shell::App;

// Step 1: the main window, from the first configured window.
Result<void> create_main_window(App& app, const AppConfig& config) {
  if (config.windows.empty())
    return qova::base::fail("The application configuration lists no windows, so there is no main window to create.");
  qova::shell::WindowConfig window = config.windows.front();
  window.on_new_window = [](App& a, const std::string& url) { hooks::on_new_window(a, url); };
  QOVA_TRY(app.create_window(window));
  return {};
}

// Step 2: file log, start line, reports of earlier hangs, hang watchdog.
void start_log_and_hang_watch(App&, const std::filesystem::path& log_dir) {
  native_log::init(log_dir);
  qova::log::info("qova_desktop_app_lib::lib", "app start version={}", kVersion);
  hang_report::start(log_dir);
  hang_watch::start(hang_watch::main_poster().as_post_fn(), log_dir);
}

// Step 3.
void size_main_window_to_display(App& app) {
  if (auto window = app.window("main")) main_window::size_main_window_to_display(app, *window);
}

// Step 4.
void install_history_nav(App& app) {
  history_nav::install(app);
  // Browser sign-ins and connects bring the main window forward when the
  // browser comes back.
  auth::BrowserSignInHooks hooks;
  hooks.focus_main_window = [&app] { main_window::focus_main_window(app); };
  auth::set_browser_sign_in_hooks(std::move(hooks));
  // The connects borrow that focus, and the signed-in user's key.
  oauth::set_connect_services({
      .focus_main_window = [] { auth::browser_sign_in_hooks().focus_main_window(); },
      .api_key = [] { return auth::stored_api_key(); },
  });
}

// No offers yet; release requests go to the process endpoints, and the
// updater keeps the plugin's key, version and installed tree.
std::shared_ptr<release_channel::ReleaseChannelState> release_channel_state(App& app) {
  namespace plugins = qova::shell::plugins;
  const auto& endpoints = qova::net::endpoints();
  auto* defaults = app.state<plugins::UpdaterDefaults>();
  auto updater = defaults ? defaults->config : plugins::default_updater_config(endpoints, app.version());
  return std::make_shared<release_channel::ReleaseChannelState>(
      release_channel::Settings::from(endpoints, std::move(updater)));
}

// Step 5: PendingMagicLink, PendingAppLink, ReleaseChannelState,
// MeetingCapture, SaveKeepAwake, all empty.
void register_empty_states(App& app, commands::StateRegistry& states) {
  manage(app, states, std::make_shared<app_link::PendingMagicLink>());
  manage(app, states, std::make_shared<app_link::PendingAppLink>());
  manage(app, states, std::make_shared<power::SaveKeepAwake>());
  manage(app, states, release_channel_state(app));
  auto capture = std::make_shared<meeting_capture::MeetingCapture>();
  manage(app, states, capture);
  // Planning and uploads of a recording wait until no capture runs.
  meeting_audio_upload::Environment upload_env;
  upload_env.is_capturing = [weak = std::weak_ptr(capture)] {
    auto c = weak.lock();
    return c && c->is_capturing();
  };
  meeting_audio_upload::set_environment(std::move(upload_env));
}

}  // namespace

std::shared_ptr<files::FolderPicker> dialog_folder_picker(App& app) {
  namespace dialogs = qova::shell::plugins::dialogs;
  return std::make_shared<files::FunctionFolderPicker>([&app](std::string_view title) -> files::PickOutcome {
    auto* service = app.state<dialogs::Dialogs>();
    if (!service) return files::PickClosed{};
    auto picked =
        dialogs::pick_folder_blocking(app, *service, dialogs::FolderOptions{std::string(title), std::nullopt, "main"});
    if (!picked) return files::PickClosed{};
    // The dialog answers only local folders; anything else reads as a
    // dismissal.
    if (!*picked) return files::PickCancelled{};
    return files::PickedPath{std::move(**picked)};
  });
}

std::shared_ptr<files::SavePicker> dialog_save_picker(App& app) {
  if (auto scripted = files::test_save_picker_from_environment()) return scripted;
  namespace dialogs = qova::shell::plugins::dialogs;
  return std::make_shared<files::FunctionSavePicker>([&app](std::string_view name) -> files::SaveOutcome {
    auto* service = app.state<dialogs::Dialogs>();
    if (!service) return files::SaveClosed{};
    dialogs::SaveOptions options;
    options.file_name = std::string(name);
    options.parent_label = "main";
    auto picked = dialogs::pick_save_path_blocking(app, *service, std::move(options));
    if (!picked) return files::SaveClosed{};
    if (!*picked) return files::SaveDismissed{};
    return files::SavePath{std::move(**picked)};
  });
}

namespace {

// Step 6: the grant store, and the dialogs the grant and export commands show.
void register_file_access(App& app, commands::StateRegistry& states, const std::filesystem::path& data_dir) {
  manage(app, states, files::AppFilesState::load(data_dir));
  manage(app, states, dialog_folder_picker(app));
  manage(app, states, dialog_save_picker(app));
}

// Step 7.
void register_memory_spill(App& app, commands::StateRegistry& states, const std::filesystem::path& local_dir) {
  manage(app, states, std::make_shared<memory_spill::MemorySpillState>(local_dir));
}

// Steps 8 to 11: task store, scheduler settings, launch at login, engine.
Result<void> start_scheduler(App& app, commands::StateRegistry& states, const std::filesystem::path& data_dir) {
  return scheduler::start(app, states, data_dir);
}

// Step 12.
void register_launcher_shortcut(App& app) { launcher::register_startup_shortcut(app); }

// Step 13: a failing tray is reported and start-up goes on.
void setup_tray(App& app, std::shared_ptr<tray::TrayShell> shell) { tray::setup_or_report(app, std::move(shell)); }

// Step 14: the bridge's folders and window events, then the sweep of what
// earlier runs left behind.
void prepare_browser_reaper(App& app, const SetupEnv& env) {
  browser::Host host;
  host.data_dir = env.data_dir;
  host.emit = [&app](std::string_view event, const browser::Json& payload) { (void)app.emit(event, payload); };
  browser::set_host(std::move(host));
  browser::remember_reaper_identity(browser::host());
  if (env.reap_leftover_browsers) env.reap_leftover_browsers();
}

// Step 15.
void start_meeting_watcher(App& app, const SetupEnv& env) {
  if (env.start_meeting_watcher) env.start_meeting_watcher(app);
}

// Step 16.
void start_sleep_watcher(App& app) {
  auto* capture = app.state<meeting_capture::MeetingCapture>();
  sleep_watch::spawn(app, [capture] { return capture && capture->is_capturing(); });
}

// Steps 17 and 18: links the app was launched with, then later ones.
void take_deep_links(App& app) {
  app_link::take_launch_links(app);
  app_link::listen_for_links(app);
}

}  // namespace

SetupEnv default_setup_env(const AppConfig& config, std::shared_ptr<commands::StateRegistry> states) {
  SetupEnv env;
  env.config = &config;
  env.states = std::move(states);
  env.data_dir = [] { return qova::base::data_dir(); };
  env.local_data_dir = [] { return qova::base::local_data_dir(); };
  env.log_dir = [] { return qova::base::log_dir(); };
  env.start_diagnostics = start_log_and_hang_watch;
  env.start_meeting_watcher = meeting::start_watcher;
  env.reap_leftover_browsers = browser::reap_leftovers_in_background;
  return env;
}

namespace {

// What the steps share: the App, the environment and the folders resolved
// along the way.
struct SetupRun {
  App& app;
  const SetupEnv& env;
  commands::StateRegistry& states;
  std::filesystem::path data;
  std::filesystem::path local;
};

struct SetupStep {
  std::string_view name;
  std::function<Result<void>(SetupRun&)> run;
};

// Void steps join the list through this.
template <class F>
std::function<Result<void>(SetupRun&)> always(F f) {
  return [f](SetupRun& r) -> Result<void> {
    f(r);
    return {};
  };
}

// The start-up steps, in order. A module joins by adding its step where it
// belongs; a step that fails stops start-up with its error.
const std::vector<SetupStep>& setup_steps() {
  static const std::vector<SetupStep> steps = {
      {"main window", [](SetupRun& r) { return create_main_window(r.app, *r.env.config); }},
      {"diagnostics", always([](SetupRun& r) {
         if (!r.env.log_dir) return;
         if (auto dir = r.env.log_dir(); dir && r.env.start_diagnostics) r.env.start_diagnostics(r.app, *dir);
       })},
      {"main window size", always([](SetupRun& r) { size_main_window_to_display(r.app); })},
      {"history navigation", always([](SetupRun& r) { install_history_nav(r.app); })},
      {"empty states", always([](SetupRun& r) { register_empty_states(r.app, r.states); })},
      {"file access",
       [](SetupRun& r) -> Result<void> {
         auto data = r.env.data_dir();
         if (!data) return qova::base::fail(std::string(kFatalCode), "no app data dir");
         r.data = *data;
         register_file_access(r.app, r.states, r.data);
         return {};
       }},
      {"memory spill",
       [](SetupRun& r) -> Result<void> {
         auto local = r.env.local_data_dir();
         if (!local) return qova::base::fail(std::string(kFatalCode), "no local app data dir");
         r.local = *local;
         register_memory_spill(r.app, r.states, r.local);
         return {};
       }},
      {"scheduler", [](SetupRun& r) { return start_scheduler(r.app, r.states, r.data); }},
      {"launcher shortcut", always([](SetupRun& r) { register_launcher_shortcut(r.app); })},
      {"tray", always([](SetupRun& r) { setup_tray(r.app, r.env.tray_shell); })},
      {"browser reaper", always([](SetupRun& r) { prepare_browser_reaper(r.app, r.env); })},
      {"meeting watcher", always([](SetupRun& r) { start_meeting_watcher(r.app, r.env); })},
      {"sleep watcher", always([](SetupRun& r) { start_sleep_watcher(r.app); })},
      {"deep links", always([](SetupRun& r) { take_deep_links(r.app); })},
  };
  return steps;
}

}  // namespace

void keep_registry_in_app(App& app, const std::shared_ptr<commands::StateRegistry>& states) {
  // A view of the App's own map is kept without owning it: the map would
  // otherwise hold itself alive, and the state in it would outlive the App.
  if (states->map() == app.shared_states()) {
    app.manage<commands::StateRegistry>(
        std::shared_ptr<commands::StateRegistry>(std::shared_ptr<void>(), states.get()));
  } else {
    app.manage<commands::StateRegistry>(states);
  }
}

Result<void> run_setup(App& app, const SetupEnv& env) {
  auto& states = *env.states;
  // Command bodies reach the application handle as managed state.
  states.manage<App>(std::shared_ptr<App>(&app, [](App*) {}));
  // The page and window hooks reach the same registry through the App.
  keep_registry_in_app(app, env.states);

  SetupRun run{app, env, states, {}, {}};
  for (const auto& step : setup_steps()) {
    if (auto r = step.run(run); !r) return r;
  }
  return {};
}

}  // namespace qova_desktop_app_lib
