#pragma once
// The scheduler's steps of start-up: the task store, its settings, launch
// at login and the engine, registered as shared state.
#include <filesystem>

#include "platform/shell/app.h"
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::scheduler {

inline constexpr const char* kTaskFileName = "scheduled-tasks.json";

void start(qova::shell::App& app, commands::StateRegistry& states, const std::filesystem::path& data_dir);

}  // namespace qova_desktop_app_lib::scheduler
