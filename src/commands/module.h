#pragma once
// What a module plugs into the application with: one descriptor, returned
// by the module's `descriptor()` and named once in the application's module
// list (src/lib/modules.cpp). The list's order is the order of the start-up
// steps; the command table and the page and window hooks walk the same list.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "platform/shell/state_map.h"
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::commands {

// The code of a start-up failure that ends the process as it is (any other
// error of a step is a setup failure).
inline constexpr std::string_view kFatalCode = "fatal";

using DirResolver = std::function<Result<std::filesystem::path>()>;

// Registers `value` as shared state both for command bodies (through
// `states`) and for code that looks state up through the App. In the
// program the registry views the App's own map, so that is one
// registration; a registry of its own (unit tests) is given the value too.
template <class T>
void manage(qova::shell::App& app, StateRegistry& states, std::shared_ptr<T> value) {
  if (states.map() != app.shared_states()) states.manage<T>(value);
  app.manage<T>(std::move(value));
}

// Where the free services of a module find the module's state when their
// caller has none to hand them: auth::stored_api_key, called by other
// subsystems from their own threads, is one. The state installed last is the
// one in use while anyone holds it (the App's managed state, a test's own);
// with none installed (before start-up, after teardown, a test that made
// none) get() gives null, never a state of its own making: the module turns
// that into its own failure sentence. What get() gives shares the state's
// ownership, so work under way keeps it.
template <class T>
class StateInUse {
 public:
  void install(const std::shared_ptr<T>& state) {
    std::lock_guard lock(mutex_);
    installed_ = state;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return installed_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> installed_;
};

// Stand-ins for system facilities and for the threads a step starts, by
// type (tests: a module's own would outlive their App): a state map of
// their own, none until the first is added.
using StandIns = std::shared_ptr<qova::shell::StateMap>;

// Adds `value` as the stand-in for the facility `T`.
template <class T>
void add_stand_in(StandIns& stand_ins, std::shared_ptr<T> value) {
  if (!stand_ins) stand_ins = std::make_shared<qova::shell::StateMap>();
  stand_ins->manage<T>(std::move(value));
}

// What a module's start-up step gets.
class SetupContext {
 public:
  using StandIns = commands::StandIns;

  SetupContext(qova::shell::App& app, StateRegistry& states, DirResolver data_dir, DirResolver local_data_dir,
               StandIns stand_ins = {});

  qova::shell::App& app() const { return app_; }
  StateRegistry& states() const { return states_; }

  // commands::manage() with this step's App and registry.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    commands::manage(app_, states_, std::move(value));
  }

  // The application data folder, resolved when a step first asks; a
  // folder that cannot be resolved stops start-up (kFatalCode, "no app
  // data dir").
  Result<std::filesystem::path> data_dir();
  // The same for the local data folder ("no local app data dir").
  Result<std::filesystem::path> local_data_dir();
  // The data folder's resolver, for a module that resolves it later itself.
  const DirResolver& data_dir_resolver() const { return data_dir_resolver_; }

  // The stand-in for the facility `T`, or null: the module's own.
  template <class T>
  std::shared_ptr<T> stand_in() const {
    return stand_ins_ ? stand_ins_->shared<T>() : nullptr;
  }

 private:
  qova::shell::App& app_;
  StateRegistry& states_;
  DirResolver data_dir_resolver_;
  DirResolver local_data_dir_resolver_;
  StandIns stand_ins_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::filesystem::path> local_data_dir_;
};

// A module as the application sees it. Every member but the name may be
// left empty.
struct Module {
  std::string_view name;
  // Its start-up step, run in the order of the module list after the
  // shell's own steps. An error stops start-up.
  Result<void> (*setup)(SetupContext& context) = nullptr;
  // Adds its rows to the command table.
  void (*register_commands)(Table& table) = nullptr;
  // A webview of `label` starts or finishes loading a page.
  void (*on_page_load)(qova::shell::App& app, const StateRegistry& states, std::string_view label,
                       qova::shell::PageLoad event) = nullptr;
  // The webview of `label` is destroyed.
  void (*on_webview_gone)(qova::shell::App& app, const StateRegistry& states, std::string_view label) = nullptr;
  // Run events: the run is asked to end, ends, or is asked to reopen.
  void (*on_run_event)(qova::shell::App& app, qova::shell::RunEvent event) = nullptr;
  // Its quit step: ends what of the module a thread other than the main
  // one can still run (a recording is stopped and kept, a watcher joined),
  // so that nothing reaches the App or a state after they are gone. Run
  // once, when the run loop ends, while the App, its windows and every
  // state are whole, in the reverse order of the module list (see
  // hooks::stop_modules).
  void (*stop)(qova::shell::App& app, const StateRegistry& states) = nullptr;
};

}  // namespace qova_desktop_app_lib::commands
