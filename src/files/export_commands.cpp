#include "src/files/export_commands.h"

#include "src/files/state.h"

namespace qova_desktop_app_lib::files {
namespace {

using commands::Answer;
using commands::Call;
using commands::Runs;

qova::base::Result<SharedExportRegistry> registry_of(const Call& call) {
  auto state = call.state<AppFilesState>("state");
  if (!state) return std::unexpected(state.error());
  return (*state)->exports();
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Answer begin_body(const Call& call) {
  auto registry = registry_of(call);
  if (!registry) return std::unexpected(registry.error());
  auto picker = call.state<SavePicker>("picker");
  if (!picker) return std::unexpected(picker.error());
  auto name = call.arg<std::string>("suggestedName");
  if (!name) return std::unexpected(name.error());
  auto handle = begin_export(*registry, **picker, call.window_label(), *name);
  if (!handle) return std::unexpected(handle.error());
  return commands::Reply(optional_text(*handle));
}

Answer append_body(const Call& call) {
  auto registry = registry_of(call);
  if (!registry) return std::unexpected(registry.error());
  auto raw = call.raw();
  std::optional<std::string_view> handle, offset;
  std::vector<std::uint8_t> bytes;
  if (raw) {
    handle = (*raw)->header("x-qova-export-handle");
    offset = (*raw)->header("x-qova-export-offset");
    bytes = *call.take_raw_body();  // the headers stay with the request
  }
  auto done = append_export_chunk(*registry, call.window_label(), handle, offset, raw ? &bytes : nullptr);
  if (!done) return std::unexpected(done.error());
  return commands::Reply(Json(nullptr));
}

Answer finish_body(const Call& call) {
  auto registry = registry_of(call);
  if (!registry) return std::unexpected(registry.error());
  auto handle = call.arg<std::string>("handle");
  if (!handle) return std::unexpected(handle.error());
  auto path = finish_export(*registry, call.window_label(), *handle);
  if (!path) return std::unexpected(path.error());
  return commands::Reply(Json(*path));
}

Answer cancel_body(const Call& call) {
  auto registry = registry_of(call);
  if (!registry) return std::unexpected(registry.error());
  auto handle = call.arg<std::string>("handle");
  if (!handle) return std::unexpected(handle.error());
  auto done = cancel_export(*registry, call.window_label(), *handle);
  if (!done) return std::unexpected(done.error());
  return commands::Reply(Json(nullptr));
}

Answer save_body(const Call& call) {
  auto picker = call.state<SavePicker>("picker");
  if (!picker) return std::unexpected(picker.error());
  auto name = call.arg<std::string>("suggestedName");
  if (!name) return std::unexpected(name.error());
  auto content = call.arg<std::string>("base64");
  if (!content) return std::unexpected(content.error());
  auto path = save_file(**picker, *name, *content);
  if (!path) return std::unexpected(path.error());
  return commands::Reply(optional_text(*path));
}

}  // namespace

void register_export_commands(commands::Table& table) {
  table.add({"begin_file_export", Runs::Blocking, begin_body});
  table.add({"append_file_export_chunk", Runs::Blocking, append_body});
  table.add({"finish_file_export", Runs::Blocking, finish_body});
  table.add({"cancel_file_export", Runs::Blocking, cancel_body});
  table.add({"save_file", Runs::Blocking, save_body});
}

}  // namespace qova_desktop_app_lib::files
