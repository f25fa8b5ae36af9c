#pragma once
// The setup hook: runs once on the main thread when the run loop is ready.
// It creates the main window, starts the file log and hang detection, then
// runs each module's start-up step in the order of the module list: they
// register the shared state that commands borrow and start the long-lived
// background services.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/lib/config.h"

namespace qova_desktop_app_lib {

using commands::DirResolver;
using commands::kFatalCode;
using commands::manage;

// What the shell's own steps use, and the stand-ins the modules' steps see.
struct SetupEnv {
  const AppConfig* config = nullptr;
  // The registry the dispatcher hands to command bodies.
  std::shared_ptr<commands::StateRegistry> states;
  DirResolver data_dir;
  DirResolver local_data_dir;
  DirResolver log_dir;
  // When the log directory resolves: the file log, the start line, the
  // reporting of earlier hangs and the hang watchdog. Empty: skipped (unit
  // tests).
  std::function<void(qova::shell::App&, const std::filesystem::path&)> start_diagnostics;
  // Stand-ins for a module's facilities by type (commands::add_stand_in);
  // a module without one uses its own.
  commands::SetupContext::StandIns stand_ins;
};

// The process's folders (XDG) and every service started.
SetupEnv default_setup_env(const AppConfig& config, std::shared_ptr<commands::StateRegistry> states);

// The hook's steps: the shell's own, then the start-up step of each of
// `modules`, in order. An error with code kFatalCode ("no app data dir",
// "no local app data dir") stops start-up as it is; any other error is a
// setup failure ("Failed to setup app: ...").
qova::base::Result<void> run_setup(qova::shell::App& app, const SetupEnv& env,
                                   std::span<const commands::Module> modules);
// run_setup() over the application's module list.
qova::base::Result<void> run_setup(qova::shell::App& app, const SetupEnv& env);

}  // namespace qova_desktop_app_lib
