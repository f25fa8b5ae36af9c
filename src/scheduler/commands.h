/*
 * Declares what the scheduler offers the command layer: its registration, the input for a new task
 * and the decoders for its argument types. The Decode specialisations forward to the scheduler's
 * own JSON readers, and a source file that asks a Call for one of these types must include this
 * header first, so that the specialisation is known before it is used.
 */
#pragma once
// The task commands, the on-demand run and the scheduler settings commands.
#include <optional>
#include <string>

#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/scheduler/model.h"
#include "src/scheduler/settings.h"

namespace qova_desktop_app_lib::scheduler {

// Passed to the store when a task is created; task_update and task_edit do not test it.
inline constexpr std::size_t kTasksPerWorkspace = 50;
inline constexpr std::size_t kTitleFromPromptChars = 48;

// Holds what the page chooses; task_create adds the id, the enabled flag, the next run and the
// timestamps.
struct NewTaskInput {
  std::string title;
  std::string prompt;
  std::string agent_id;
  std::string org_id;
  std::string user_id;
  Schedule schedule;
  std::string source;
  bool dev_mode = false;
  std::optional<std::string> suggestion_id{};
  std::optional<std::string> model{};
};
Result<NewTaskInput> new_task_from_json(const ordered_json& value);

// The edit step of task_edit.
void apply_task_edits(ScheduledTask& task, std::string_view title, std::string_view prompt, const Schedule& schedule,
                      const std::optional<std::string>& model, Instant now);

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::scheduler

namespace qova_desktop_app_lib::commands {
template <>
struct Decode<scheduler::Schedule> {
  static Result<scheduler::Schedule> from(const Json& v) { return scheduler::schedule_from_json(v); }
};
template <>
struct Decode<scheduler::ScheduledTask> {
  static Result<scheduler::ScheduledTask> from(const Json& v) { return scheduler::task_from_json(v); }
};
template <>
struct Decode<scheduler::NewTaskInput> {
  static Result<scheduler::NewTaskInput> from(const Json& v) { return scheduler::new_task_from_json(v); }
};
template <>
struct Decode<scheduler::TasksSettings> {
  static Result<scheduler::TasksSettings> from(const Json& v) { return scheduler::settings_from_json(v); }
};
}  // namespace qova_desktop_app_lib::commands
