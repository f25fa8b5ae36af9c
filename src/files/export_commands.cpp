#include "src/files/export_commands.h"

#include "src/files/state.h"

namespace qova_desktop_app_lib::files {
namespace {

using commands::Answer;
using commands::Call;
using commands::Lane;

qova::base::Result<SharedExportRegistry> registry_of(const Call& call) {
  auto state = QOVA_TRY(call.state<AppFilesState>("state"));
  return state->exports();
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Answer begin_body(const Call& call) {
  auto registry = QOVA_TRY(registry_of(call));
  auto picker = QOVA_TRY(call.state<SavePicker>("picker"));
  auto name = QOVA_TRY(call.arg<std::string>("suggestedName"));
  auto handle = QOVA_TRY(begin_export(registry, *picker, call.window_label(), name));
  return commands::Reply(optional_text(handle));
}

Answer append_body(const Call& call) {
  auto registry = QOVA_TRY(registry_of(call));
  auto raw = call.raw();
  std::optional<std::string_view> handle, offset;
  std::vector<std::uint8_t> bytes;
  if (raw) {
    handle = (*raw)->header("x-qova-export-handle");
    offset = (*raw)->header("x-qova-export-offset");
    bytes = *call.take_raw_body();  // the headers stay with the request
  }
  QOVA_TRY(append_export_chunk(registry, call.window_label(), handle, offset, raw ? &bytes : nullptr));
  return commands::Reply(Json(nullptr));
}

// On the main thread, where the chunk arrives: a chunk that needs no wait
// is handed to the export's writes at once, without a trip through the
// blocking pool and back; any other goes on to append_body.
std::optional<Answer> append_quick(const Call& call) {
  auto registry = registry_of(call);
  auto raw = call.raw();
  if (!registry || !raw) return std::nullopt;
  auto appended = append_export_chunk_now(*registry, call.window_label(), (*raw)->header("x-qova-export-handle"),
                                          (*raw)->header("x-qova-export-offset"), call.raw_body());
  if (!appended) return std::nullopt;
  auto start = QOVA_TRY(std::move(*appended));
  // The write starts once the answer is out: the thread that takes it tends
  // to be put on this thread's processor, where the chunk's bytes are, and
  // would otherwise hold the answer back until it had written them.
  call.after_answer(std::move(start));
  return commands::Reply(Json(nullptr));
}

Answer finish_body(const Call& call) {
  auto registry = QOVA_TRY(registry_of(call));
  auto handle = QOVA_TRY(call.arg<std::string>("handle"));
  auto path = QOVA_TRY(finish_export(registry, call.window_label(), handle));
  return commands::Reply(Json(path));
}

Answer cancel_body(const Call& call) {
  auto registry = QOVA_TRY(registry_of(call));
  auto handle = QOVA_TRY(call.arg<std::string>("handle"));
  QOVA_TRY(cancel_export(registry, call.window_label(), handle));
  return commands::Reply(Json(nullptr));
}

Answer save_body(const Call& call) {
  auto picker = QOVA_TRY(call.state<SavePicker>("picker"));
  auto name = QOVA_TRY(call.arg<std::string>("suggestedName"));
  auto content = QOVA_TRY(call.arg<std::string>("base64"));
  auto path = QOVA_TRY(save_file(*picker, name, content));
  return commands::Reply(optional_text(path));
}

}  // namespace

void register_export_commands(commands::Table& table) {
  table.add({.name = "begin_file_export", .lane = Lane::Blocking, .body = begin_body});
  table.add({.name = "append_file_export_chunk", .lane = Lane::Blocking, .body = append_body, .quick = append_quick});
  table.add({.name = "finish_file_export", .lane = Lane::Blocking, .body = finish_body});
  table.add({.name = "cancel_file_export", .lane = Lane::Blocking, .body = cancel_body});
  table.add({.name = "save_file", .lane = Lane::Blocking, .body = save_body});
}

}  // namespace qova_desktop_app_lib::files
