/*
 * Brings the application up in a fixed order: the App goes into the registry, the main window is
 * created, diagnostics start, the window is sized, and then the modules' steps run. The first
 * error from window creation or a module ends the sequence, while an unresolved log directory only
 * skips diagnostics. default_setup_env() fills in the real folders and services.
 */
#include "src/lib/setup.h"

#include "platform/base/log.h"
#include "platform/base/xdg.h"
#include "src/diagnostics/hang_report/report.h"
#include "src/diagnostics/hang_watch/hang_watch.h"
#include "src/diagnostics/native_log/native_log.h"
#include "src/lib/hooks.h"
#include "src/lib/modules.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib {
namespace {

using qova::base::Result;
using qova::shell::App;

// The main window, from the first configured window.
Result<void> create_main_window(App& app, const AppConfig& config) {
  // front() on an empty list is undefined behaviour, so this check has to come first.
  if (config.windows.empty())
    return qova::base::fail("The application configuration lists no windows, so there is no main window to create.");
  qova::shell::WindowConfig window = config.windows.front();
  window.on_new_window = [](App& a, const std::string& url) { hooks::on_new_window(a, url); };
  QOVA_TRY(app.create_window(window));
  return {};
}

// File log, start line, reports of earlier hangs, hang watchdog.
void start_log_and_hang_watch(App&, const std::filesystem::path& log_dir) {
  native_log::init(log_dir);
  qova::log::info("qova_desktop_app_lib::lib", "app start version={}", kVersion);
  hang_report::start(log_dir);
  hang_watch::start(hang_watch::main_poster().as_post_fn(), log_dir);
}

// The shell's own steps, before the modules'.
Result<void> run_shell_steps(App& app, const SetupEnv& env) {
  QOVA_TRY(create_main_window(app, *env.config));
  if (env.log_dir) {
    if (auto dir = env.log_dir(); dir && env.start_diagnostics) env.start_diagnostics(app, *dir);
  }
  // Looks the window up by label, not by its place in the configuration; when none is found,
  // sizing is skipped and start-up goes on.
  if (auto window = app.window("main")) main_window::size_main_window_to_display(app, *window);
  return {};
}

}  // namespace

SetupEnv default_setup_env(const AppConfig& config, std::shared_ptr<commands::StateRegistry> states) {
  SetupEnv env;
  // Kept by address, so `config` must outlive the returned env.
  env.config = &config;
  env.states = std::move(states);
  env.data_dir = [] { return qova::base::data_dir(); };
  env.local_data_dir = [] { return qova::base::local_data_dir(); };
  env.log_dir = [] { return qova::base::log_dir(); };
  env.start_diagnostics = start_log_and_hang_watch;
  return env;
}

Result<void> run_setup(App& app, const SetupEnv& env, std::span<const commands::Module> modules) {
  // `env.states` must be set. The registry only borrows the App, hence the empty deleter: dropping
  // the entry must not delete it.
  auto& states = *env.states;
  // Command bodies reach the application handle as managed state.
  states.manage<App>(std::shared_ptr<App>(&app, [](App*) {}));
  QOVA_TRY(run_shell_steps(app, env));

  commands::SetupContext context(app, states, env.data_dir, env.local_data_dir, env.stand_ins);
  for (const auto& module : modules) {
    // If the files step fails, for example, memory_spill and all later modules are not started;
    // those already started are not stopped here, and run() ends the process.
    if (module.setup) QOVA_TRY(module.setup(context));
  }
  return {};
}

Result<void> run_setup(App& app, const SetupEnv& env) { return run_setup(app, env, modules()); }

}  // namespace qova_desktop_app_lib
