#pragma once
// The scheduler's steps of start-up, in this order: the task store, the
// settings with launch at login applied from them, the active-user path,
// then the engine with its wake-up signal and run executor, all registered
// as shared state. At quit (stop_engine, the module's quit step) the engine
// stops, no run starts any more and the task file is brought up to date
// (runs under way are let go with the process; their events go through the
// App's gate, closed before the App goes).
#include <filesystem>
#include <memory>

#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/scheduler/engine.h"

namespace qova_desktop_app_lib::scheduler {

inline constexpr const char* kTaskFileName = "scheduled-tasks.json";
inline constexpr std::chrono::seconds kRunRequestLimit{180};

struct Started {
  std::shared_ptr<SchedulerState> wake;
  std::shared_ptr<Runner> runner;
};

// The task store of `data_dir`, with the runs that the last process started
// and never finished recorded as interrupted (before anything can start a
// run again).
std::shared_ptr<Store> open_task_store(const std::filesystem::path& data_dir);

// Builds the runner and starts the loop on a service thread of its own
// ("qova-scheduler"), stopped and joined by stop_engine (or, at the latest,
// when the application's state goes).
Result<Started> start_engine(qova::shell::App& app, std::shared_ptr<Store> store,
                             std::filesystem::path active_user_path);

Result<void> start(qova::shell::App& app, commands::StateRegistry& states, const std::filesystem::path& data_dir);

// The scheduler's quit step: joins the loop, lets no run start any more and
// saves the task file. Later calls do nothing.
void stop_engine(qova::shell::App& app);

}  // namespace qova_desktop_app_lib::scheduler
