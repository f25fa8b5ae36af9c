/*
 * Connects four named commands to the artefact functions. Each handler takes its arguments from
 * the call one by one, returns the first error unchanged, and only then runs the work with
 * default_env() and wraps the result as JSON. Nothing is fetched or saved for a call with a bad
 * argument, and the handlers keep no state between calls.
 */
#include "src/artefacts/artefacts.h"

namespace qova_desktop_app_lib::artefacts {
namespace {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Reply;
using commands::Runs;

Answer save_body(const Call& call) {
  auto base = call.arg<std::string>("cdnBase");
  if (!base) return std::unexpected(base.error());
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto name = call.arg<std::string>("suggestedName");
  if (!name) return std::unexpected(name.error());
  // The picker comes from the call's state, not its arguments; the double dereference below goes
  // through the result and then the handle it holds.
  auto picker = call.state<files::SavePicker>("picker");
  if (!picker) return std::unexpected(picker.error());
  auto saved = save_artefact(default_env(), **picker, *base, *id, *name);
  if (!saved) return std::unexpected(saved.error());
  // Success has two forms: a value is passed on, while an empty optional becomes JSON null, which
  // callers must tell apart from an error.
  return Reply(*saved ? Json(**saved) : Json(nullptr));
}

Answer read_body(const Call& call) {
  auto base = call.arg<std::string>("cdnBase");
  if (!base) return std::unexpected(base.error());
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto data = read_artefact_data(default_env(), *base, *id);
  if (!data) return std::unexpected(data.error());
  Json out = Json::object();
  // Both strings are moved out, so data must not be read after this.
  out["base64"] = std::move(data->base64);
  out["mediaType"] = std::move(data->media_type);
  return Reply(std::move(out));
}

Answer resolve_body(const Call& call) {
  auto base = call.arg<std::string>("cdnBase");
  if (!base) return std::unexpected(base.error());
  auto id = call.arg<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto link = resolve_artefact_download_url(default_env(), *base, *id);
  if (!link) return std::unexpected(link.error());
  return Reply(Json(*link));
}

Answer audio_body(const Call& call) {
  // This base is sent as "apiBase", unlike the "cdnBase" of the other three.
  auto base = call.arg<std::string>("apiBase");
  if (!base) return std::unexpected(base.error());
  auto meeting = call.arg<std::string>("meetingId");
  if (!meeting) return std::unexpected(meeting.error());
  auto segment = call.arg<std::uint32_t>("segment");
  if (!segment) return std::unexpected(segment.error());
  auto ext = call.arg<std::string>("ext");
  if (!ext) return std::unexpected(ext.error());
  auto link = resolve_meeting_audio_url(default_env(), *base, *meeting, *segment, *ext);
  if (!link) return std::unexpected(link.error());
  return Reply(Json(*link));
}

}  // namespace

void register_commands(commands::Table& table) {
  // The strings are the commands' public names, separate from the handler functions' names.
  table.add({"save_artefact", Runs::Async, save_body});
  table.add({"read_artefact_data", Runs::Async, read_body});
  table.add({"resolve_artefact_download_url", Runs::Async, resolve_body});
  table.add({"resolve_meeting_audio_url", Runs::Async, audio_body});
}

}  // namespace qova_desktop_app_lib::artefacts
