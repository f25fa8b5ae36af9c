#pragma once
// The setup hook: runs once on the main thread when the run loop is ready.
// It creates the main window, starts the file log and hang detection,
// registers the shared state that commands borrow and starts the
// long-lived background services.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/files/folder_picker.h"
#include "src/files/save_picker.h"
#include "src/lib/config.h"
#include "src/shell/tray/tray.h"

namespace qova_desktop_app_lib {

using DirResolver = std::function<qova::base::Result<std::filesystem::path>()>;

struct SetupEnv {
  const AppConfig* config = nullptr;
  // The registry the dispatcher hands to command bodies.
  std::shared_ptr<commands::StateRegistry> states;
  DirResolver data_dir;
  DirResolver local_data_dir;
  DirResolver log_dir;
  // Step 2 when the log directory resolves: the file log, the start line,
  // the reporting of earlier hangs and the hang watchdog. Empty: skipped
  // (unit tests).
  std::function<void(qova::shell::App&, const std::filesystem::path&)> start_diagnostics;
  // The status-icon facility the tray is built on; null: the desktop's
  // status notifier (AppIndicator).
  std::shared_ptr<tray::TrayShell> tray_shell;
  // Step 15: the meeting watcher, a thread that lives as long as the
  // process and uses the App from it. Empty: skipped (unit tests, whose
  // App goes away before the process ends).
  std::function<void(qova::shell::App&)> start_meeting_watcher;
  // Step 14: the sweep of bridge and browser processes that earlier runs
  // left behind, on the blocking pool. Empty: skipped (unit tests, whose
  // process ends while the sweep may still read the process table).
  std::function<void()> reap_leftover_browsers;
};

// The process's folders (XDG).
SetupEnv default_setup_env(const AppConfig& config, std::shared_ptr<commands::StateRegistry> states);

// Makes the registry the dispatcher hands to command bodies reachable as
// App::state<commands::StateRegistry>() (the page and window hooks use it).
// `states` must outlive the App's use of it.
void keep_registry_in_app(qova::shell::App& app, const std::shared_ptr<commands::StateRegistry>& states);

// Registers `value` as shared state both for command bodies (by type) and
// for modules that look state up through the App.
template <class T>
void manage(qova::shell::App& app, commands::StateRegistry& states, std::shared_ptr<T> value) {
  // In the program the registry is a view of the App's map: one
  // registration. A registry of its own (unit tests) is given the value too.
  if (states.map() != app.shared_states()) states.manage<T>(value);
  app.manage<T>(std::move(value));
}

// The folder and save dialogs of the grant and export commands: the
// dialogs plugin's service (looked up when a dialog is asked for), shown
// over the main window. In the test build QOVA_TEST_SAVE_DIR answers every
// save dialog instead.
std::shared_ptr<files::FolderPicker> dialog_folder_picker(qova::shell::App& app);
std::shared_ptr<files::SavePicker> dialog_save_picker(qova::shell::App& app);

// The code of a start-up failure that ends the process.
inline constexpr std::string_view kFatalCode = "fatal";

// The hook's steps. An error with code kFatalCode ("no app data dir", "no
// local app data dir") stops start-up as it is; any other error is a setup
// failure ("Failed to setup app: ...").
qova::base::Result<void> run_setup(qova::shell::App& app, const SetupEnv& env);

}  // namespace qova_desktop_app_lib
