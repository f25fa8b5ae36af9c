/*
 * Carries out the scheduler's commands: each handler fetches its state and arguments from the
 * Call, and a failure there returns before anything is changed. Handlers that alter tasks go
 * through the Store and turn a failed write into a short message for the page. Where a change can
 * move the next run, the handler then wakes the engine, which must come after the store call so
 * that the engine's pass reads the new data. register_commands ties the handlers to their names
 * and lanes.
 */
#include "src/scheduler/commands.h"

#include <fmt/format.h>

#include "platform/base/uuid.h"
#include "platform/base/white_space.h"
#include "src/scheduler/engine.h"
#include "src/scheduler/next_run.h"
#include "src/scheduler/store.h"
#include "src/scheduler/validate.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;
using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;

// Fields are decoded in the order written here, and the first one that fails ends the decoding
// with its error, so no half-filled input is returned.
Result<NewTaskInput> new_task_from_json(const ordered_json& value) {
  if (!value.is_object())
    return base::fail(fmt::format("invalid type: {}, expected struct NewTaskInput", base::describe_json(value)));
  NewTaskInput in;
  for (auto [out, key] : {std::pair{&in.title, "title"},
                          {&in.prompt, "prompt"},
                          {&in.agent_id, "agentId"},
                          {&in.org_id, "orgId"},
                          {&in.user_id, "userId"},
                          {&in.source, "source"}}) {
    *out = QOVA_TRY(base::get_string(value, key));
  }
  const auto* schedule = QOVA_TRY(base::get_field(value, "schedule"));
  in.schedule = QOVA_TRY(schedule_from_json(*schedule));
  in.dev_mode = QOVA_TRY(base::get_bool(value, "devMode"));
  in.suggestion_id = QOVA_TRY(base::get_opt_string(value, "suggestionId"));
  in.model = QOVA_TRY(base::get_opt_string(value, "model"));
  return in;
}

namespace {

// The next run a command sets: a one-off task's run time (also when past),
// a recurring task's next occurrence.
std::optional<StoredInstant> command_next_run(const Schedule& schedule, Instant now) {
  // Stays empty when the schedule gives no instant; the task is then stored without a next run.
  std::optional<Instant> at;
  if (auto* once = std::get_if<Once>(&schedule)) {
    at = once_instant(*once);
  } else {
    at = next_run(schedule, now);
  }
  if (!at) return std::nullopt;
  return StoredInstant(*at);
}

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_white_space(s)); }

// A change the store could not write is undone there; the command fails.
base::Error not_saved(const base::Error& e, const char* what) {
  // Puts the store's reason in brackets: a reason of "disk full" gives "The task could not be
  // saved (disk full)."
  return base::Error(fmt::format("{} ({}).", what, e.message));
}
constexpr const char* kNotSaved = "The task could not be saved";
constexpr const char* kNotDeleted = "The task could not be deleted";

// Borrowed pointers to application state, for the handlers that need both the store and the
// wake-up signal; nothing here is to be deleted.
struct Deps {
  Store* store = nullptr;
  SchedulerState* wake = nullptr;
};
Result<Deps> deps(const Call& call) {
  auto* store = QOVA_TRY(call.state<Store>("store"));
  auto* wake = QOVA_TRY(call.state<SchedulerState>("scheduler"));
  return Deps{store, wake};
}

// Joined from the tasks' kept JSON: no value tree is built for the list.
Answer tasks_list(const Call& call) {
  auto* store = QOVA_TRY(call.state<Store>("store"));
  return store->list_json();
}

Answer task_create(const Call& call) {
  auto d = QOVA_TRY(deps(call));
  auto input = QOVA_TRY(call.arg<NewTaskInput>("input"));
  // One instant serves the validation, the next run and the timestamps, so they cannot disagree
  // about what is already past.
  const Instant now = base::now();
  QOVA_TRY(validate_new_schedule(input.schedule, now));
  ScheduledTask t;
  // The id is made here and returned in the answer; the input has no field for one.
  t.id = base::Uuid::v4().to_string();
  t.title = std::move(input.title);
  t.prompt = std::move(input.prompt);
  t.agent_id = std::move(input.agent_id);
  t.model = std::move(input.model);
  t.org_id = std::move(input.org_id);
  t.user_id = std::move(input.user_id);
  t.schedule = std::move(input.schedule);
  t.enabled = true;
  // Reads t.schedule because input.schedule has been moved from by now.
  t.next_run_at = command_next_run(t.schedule, now);
  t.suggestion_id = std::move(input.suggestion_id);
  t.source = std::move(input.source);
  t.dev_mode = input.dev_mode;
  t.created_at = t.updated_at = time_text(now);
  // The count and the insertion are one step in the store.
  auto added = d.store->upsert_within(t, kTasksPerWorkspace);
  // Two outcomes are kept apart: an error means the write failed, while a false value means the
  // workspace is at its limit of kTasksPerWorkspace.
  if (!added) return std::unexpected(not_saved(added.error(), kNotSaved));
  if (!*added)
    return base::fail(fmt::format("You can have at most {} scheduled tasks per workspace.", kTasksPerWorkspace));
  // Without this the engine could sleep up to 60 s before it looks at the new task.
  d.wake->wake();
  return Json(to_json(t));
}

// Replaces the whole record with the one the page sent, except for the update time, the next run
// and the run start, which are set here whatever the page put in them.
Answer task_update(const Call& call) {
  auto d = QOVA_TRY(deps(call));
  auto task = QOVA_TRY(call.arg<ScheduledTask>("task"));
  const Instant now = base::now();
  QOVA_TRY(validate_new_schedule(task.schedule, now));
  task.updated_at = time_text(now);
  task.next_run_at = command_next_run(task.schedule, now);
  // Whether a run is in flight is the store's to know, not the page's.
  auto stored = d.store->get(task.id);
  // An id the store does not hold gets no run start.
  task.run_started_at = stored ? stored->run_started_at : std::nullopt;
  if (auto saved = d.store->upsert(task); !saved) return std::unexpected(not_saved(saved.error(), kNotSaved));
  d.wake->wake();
  return Json(to_json(task));
}

}  // namespace

// Changes only the task in memory, so that it can run inside Store::patch. It checks neither the
// prompt nor the schedule: task_edit does that first.
void apply_task_edits(ScheduledTask& task, std::string_view title, std::string_view prompt, const Schedule& schedule,
                      const std::optional<std::string>& model, Instant now) {
  const std::string p = trimmed(prompt);
  std::string t = trimmed(title);
  // A blank title is taken from the trimmed prompt: with a prompt of 60 characters the title is
  // its first 48.
  if (t.empty()) t = first_chars(p, kTitleFromPromptChars);
  task.title = std::move(t);
  task.prompt = p;
  // An absent model keeps the task's present one, a blank one clears it, and other text is stored
  // as given, untrimmed.
  if (model) {
    if (trimmed(*model).empty())
      task.model.reset();
    else
      task.model = *model;
  }
  // Uses the schedule argument, as task.schedule still holds the old one until the next line. A
  // disabled task gets no next run, so an edit does not start it again.
  task.next_run_at = task.enabled ? command_next_run(schedule, now) : std::nullopt;
  task.schedule = schedule;
  task.updated_at = time_text(now);
}

namespace {

// Checks the schedule and the prompt before the patch, so a rejected edit leaves the stored task
// as it was.
Answer task_edit(const Call& call) {
  auto d = QOVA_TRY(deps(call));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto title = QOVA_TRY(call.arg<std::string>("title"));
  auto prompt = QOVA_TRY(call.arg<std::string>("prompt"));
  auto schedule = QOVA_TRY(call.arg<Schedule>("schedule"));
  auto model = QOVA_TRY(call.opt_arg<std::string>("model"));
  const Instant now = base::now();
  QOVA_TRY(validate_new_schedule(schedule, now));
  if (trimmed(prompt).empty()) return base::fail("Prompt can't be empty.");
  // The result has two layers: an error when the change was not saved, and an empty value when no
  // task has this id. The lambda's references are used during this call only.
  auto edited = d.store->patch(id, [&](ScheduledTask& t) { apply_task_edits(t, title, prompt, schedule, model, now); });
  if (!edited) return std::unexpected(not_saved(edited.error(), kNotSaved));
  if (!*edited) return base::fail("Task not found.");
  d.wake->wake();
  return Json(to_json(**edited));
}

// Leaves the schedule and the next run alone, so the engine is not woken.
Answer task_set_prompt(const Call& call) {
  auto* store = QOVA_TRY(call.state<Store>("store"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto prompt = QOVA_TRY(call.arg<std::string>("prompt"));
  // Looked up before the prompt is checked, so an unknown id is reported as such even with a blank
  // prompt.
  if (!store->get(id)) return base::fail("Task not found.");
  const std::string p = trimmed(prompt);
  if (p.empty()) return base::fail("Prompt can't be empty.");
  const std::string now = time_text(base::now());
  auto changed = store->patch(id, [&](ScheduledTask& t) {
    t.prompt = p;
    t.updated_at = now;
  });
  if (!changed) return std::unexpected(not_saved(changed.error(), kNotSaved));
  // The task can have been deleted between the lookup above and the patch.
  if (!*changed) return base::fail("Task not found.");
  return Json(to_json(**changed));
}

// Switching either way sets the failure count back to zero.
Answer task_set_enabled(const Call& call) {
  auto d = QOVA_TRY(deps(call));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto enabled = QOVA_TRY(call.arg<bool>("enabled"));
  const Instant now = base::now();
  auto changed = d.store->patch(id, [&](ScheduledTask& t) {
    t.enabled = enabled;
    t.consecutive_failures = 0;
    // The next run is counted from now, so a recurring task does not make up for occurrences that
    // passed while it was off. A one-off task whose time has passed gets that past time back and
    // is due at once.
    t.next_run_at = enabled ? command_next_run(t.schedule, now) : std::nullopt;
    t.updated_at = time_text(now);
  });
  if (!changed) return std::unexpected(not_saved(changed.error(), kNotSaved));
  // An unknown id is no error here: the answer is null as for a change, but the engine is left
  // asleep.
  if (*changed) d.wake->wake();
  return Json(nullptr);
}

Answer task_delete(const Call& call) {
  auto d = QOVA_TRY(deps(call));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  // Only a failed write is reported; whether the id was found is not looked at.
  if (auto removed = d.store->remove(id); !removed) return std::unexpected(not_saved(removed.error(), kNotDeleted));
  d.wake->wake();
  return Json(nullptr);
}

// Account and key are checked before the store is touched, so a refused run neither takes an
// occurrence nor leaves a start mark.
Answer task_run_now(const Call& call) {
  auto* store = QOVA_TRY(call.state<Store>("store"));
  auto* runner = QOVA_TRY(call.state<Runner>("runner"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto expected = QOVA_TRY(call.arg<std::string>("expectedUser"));
  auto task = store->get(id);
  if (!task) return base::fail("Task not found.");
  // The page names the account it believes is in use; a task of another user is refused.
  if (task->user_id != expected)
    return base::fail("This task belongs to another account \u2014 switch accounts to run it.");
  auto key = runner->api_key();
  if (!key) return base::fail("Sign in to run this task.");
  // The run is marked as started with its occurrence taken, so a process
  // that ends during it leaves a record at the next start. A run of a task
  // that is not due is marked without waiting for the disk: it takes no
  // occurrence that a crash could give again.
  const Instant now = base::now();
  const std::string started = time_text(now);
  auto mark = [&](ScheduledTask& t) { t.run_started_at = started; };
  // An error means nothing may run; an empty value means the task was not due. For a due task,
  // taking the occurrence here keeps the engine from running it a second time.
  auto taken = store->consume_due(id, now, advance_after_fire, mark);
  if (!taken) return base::fail("Could not save this task before running it. Please try again.");
  // The ticket is dropped on purpose: the run goes ahead whether or not this mark reaches the
  // disk.
  if (!*taken) (void)store->patch_later(id, mark);
  // A due task runs from the copy the store returned with the occurrence, any other from the copy
  // read at the top.
  ScheduledTask run = *taken ? std::move((*taken)->task) : std::move(*task);
  return Json(to_json(runner->run_now(std::move(run), std::move(*key))));
}

Answer tasks_get_settings(const Call& call) {
  auto* settings = QOVA_TRY(call.state<SettingsState>("settings"));
  return Json(to_json(settings->get()));
}

Answer tasks_set_settings(const Call& call) {
  auto* settings = QOVA_TRY(call.state<SettingsState>("settings"));
  auto value = QOVA_TRY(call.arg<TasksSettings>("newSettings"));
  settings->set(value);
  return Json(nullptr);
}

Answer tasks_set_active_user(const Call& call) {
  auto* path = QOVA_TRY(call.state<ActiveUserPath>("activeUser"));
  auto* wake = QOVA_TRY(call.state<SchedulerState>("scheduler"));
  auto user = QOVA_TRY(call.opt_arg<std::string>("userId"));
  // Written before the wake, because the engine reads the active user from this file on every
  // pass.
  write_active_user(path->path, user);
  wake->wake();
  return Json(nullptr);
}

}  // namespace

void register_commands(commands::Table& table) {
  // Off the main thread: a change answers once it is on disk, and the
  // list of every task is built where it does not hold up the page.
  table.add({.name = "tasks_list", .lane = Lane::Async, .body = tasks_list});
  table.add({.name = "task_create", .lane = Lane::Blocking, .body = task_create});
  table.add({.name = "task_update", .lane = Lane::Blocking, .body = task_update});
  table.add({.name = "task_edit", .lane = Lane::Blocking, .body = task_edit});
  table.add({.name = "task_set_prompt", .lane = Lane::Blocking, .body = task_set_prompt});
  table.add({.name = "task_set_enabled", .lane = Lane::Blocking, .body = task_set_enabled});
  table.add({.name = "task_delete", .lane = Lane::Blocking, .body = task_delete});
  table.add({.name = "task_run_now", .lane = Lane::Async, .body = task_run_now});
  // The settings and active-user commands do not use the task store, so they have no task write to
  // wait for.
  table.add({.name = "tasks_get_settings", .lane = Lane::Main, .body = tasks_get_settings});
  table.add({.name = "tasks_set_settings", .lane = Lane::Main, .body = tasks_set_settings});
  table.add({.name = "tasks_set_active_user", .lane = Lane::Main, .body = tasks_set_active_user});
}

}  // namespace qova_desktop_app_lib::scheduler
