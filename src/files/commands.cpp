#include "src/files/commands.h"

#include "src/files/executor.h"
#include "src/files/export_commands.h"
#include "src/files/folder_picker.h"
#include "src/files/grant_commands.h"
#include "src/files/listing.h"
#include "src/files/state.h"

namespace qova_desktop_app_lib::files {
namespace {

using commands::Answer;
using commands::Call;
using commands::Lane;

Answer execute_body(const Call& call) {
  auto state = QOVA_TRY(call.state<AppFilesState>("state"));
  auto command = QOVA_TRY(call.arg<std::string>("command"));
  auto payload = QOVA_TRY(call.take_arg<Json>("payload"));
  auto reservation = call.held<WatchReservation>();
  return commands::Reply(execute(*state, command, payload, call.cancel_token(), reservation.get()));
}

// Never answers: takes note of a watch start as it arrives, on the main
// thread, before any thread runs the call, so that a cancel sent right
// after the start finds the watch. Reads only the command and, for a watch
// start, its small payload; the watch registry's lock is only ever held for
// a map operation, so taking it does not hold up the main thread.
std::optional<Answer> execute_quick(const Call& call) {
  auto command = call.arg<std::string>("command");
  if (!command || *command != "files_watch_start") return std::nullopt;
  auto* state = call.states() ? call.states()->get<AppFilesState>() : nullptr;
  auto payload = call.arg<Json>("payload");
  if (!state || !payload || !payload->is_object()) return std::nullopt;
  auto id = payload->find("watchId");
  if (id == payload->end() || !id->is_string()) return std::nullopt;
  call.hold(state->reserve_watch(id->get<std::string>()));
  return std::nullopt;
}

Answer list_body(const Call& call) {
  auto state = QOVA_TRY(call.state<AppFilesState>("state"));
  return commands::Reply(grants_json(grants_list(*state)));
}

Answer pick_body(const Call& call) {
  auto state = QOVA_TRY(call.state<AppFilesState>("state"));
  auto picker = QOVA_TRY(call.state<FolderPicker>("picker"));
  auto picked = QOVA_TRY(grant_pick(*state, *picker));
  return commands::Reply(picked ? grant_json(*picked) : Json(nullptr));
}

Answer set_write_body(const Call& call) {
  auto state = QOVA_TRY(call.state<AppFilesState>("state"));
  auto id = QOVA_TRY(call.arg<std::string>("grantId"));
  auto write = QOVA_TRY(call.arg<bool>("write"));
  auto changed = QOVA_TRY(grant_set_write(*state, id, write));
  return commands::Reply(grant_json(changed));
}

Answer revoke_body(const Call& call) {
  auto state = QOVA_TRY(call.state<AppFilesState>("state"));
  auto id = QOVA_TRY(call.arg<std::string>("grantId"));
  auto removed = QOVA_TRY(grant_revoke(*state, id));
  return commands::Reply(Json(removed));
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({.name = "app_files_execute", .lane = Lane::Blocking, .body = execute_body, .quick = execute_quick});
  table.add({.name = "app_file_grants_list", .lane = Lane::Blocking, .body = list_body});
  table.add({.name = "app_file_grant_pick", .lane = Lane::Blocking, .body = pick_body});
  table.add({.name = "app_file_grant_set_write", .lane = Lane::Blocking, .body = set_write_body});
  table.add({.name = "app_file_grant_revoke", .lane = Lane::Blocking, .body = revoke_body});
  register_export_commands(table);
}

void cancel_file_work_for_webview(const commands::StateRegistry& states, std::string_view label) {
  auto* state = states.get<AppFilesState>();
  if (!state) return;
  if (label == "main") {
    state->cancel_all_watches();
    state->list_passes().forget();
  }
  // Its temporary files go in the background; nothing waits for that.
  (void)state->cancel_exports_for_owner(label);
}

}  // namespace qova_desktop_app_lib::files
