/*
 * Binds the four artefact commands to the functions that do the work. Each body reads its named
 * arguments, builds a fresh default_env(), makes one call and wraps the result as JSON. QOVA_TRY
 * leaves the body at the first error, so a missing argument ends the command before any request is
 * sent.
 */
#include "src/stores/artefacts/artefacts.h"

namespace qova_desktop_app_lib::artefacts {
namespace {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;
using commands::Reply;

Answer save_body(const Call& call) {
  auto base = QOVA_TRY(call.arg<std::string>("cdnBase"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto name = QOVA_TRY(call.arg<std::string>("suggestedName"));
  auto picker = QOVA_TRY(call.state<files::SavePicker>("picker"));
  // The call's cancel token goes along, so the download ends when the calling page goes away.
  auto saved = QOVA_TRY(save_artefact(default_env(), *picker, base, id, name, call.cancel_token()));
  // Null tells the page that the user closed the picker without choosing; a string is the saved
  // path.
  return Reply(saved ? Json(*saved) : Json(nullptr));
}

Answer read_body(const Call& call) {
  auto base = QOVA_TRY(call.arg<std::string>("cdnBase"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  auto data = QOVA_TRY(read_artefact_data(default_env(), base, id, call.cancel_token()));
  Json out = Json::object();
  // The page reads these keys by name, so they must stay as spelled here.
  out["base64"] = std::move(data.base64);
  out["mediaType"] = std::move(data.media_type);
  return Reply(std::move(out));
}

Answer resolve_body(const Call& call) {
  auto base = QOVA_TRY(call.arg<std::string>("cdnBase"));
  auto id = QOVA_TRY(call.arg<std::string>("id"));
  // Takes no cancel token, unlike save and preview: only a redirect is fetched, not a file.
  auto link = QOVA_TRY(resolve_artefact_download_url(default_env(), base, id));
  return Reply(Json(link));
}

Answer audio_body(const Call& call) {
  auto base = QOVA_TRY(call.arg<std::string>("apiBase"));
  auto meeting = QOVA_TRY(call.arg<std::string>("meetingId"));
  auto segment = QOVA_TRY(call.arg<std::uint32_t>("segment"));
  auto ext = QOVA_TRY(call.arg<std::string>("ext"));
  auto link = QOVA_TRY(resolve_meeting_audio_url(default_env(), base, meeting, segment, ext));
  return Reply(Json(link));
}

}  // namespace

void register_commands(commands::Table& table) {
  // Saving waits for the user's choice in the picker and writes to disk, hence the blocking lane;
  // the others do neither.
  table.add({.name = "save_artefact", .lane = Lane::Blocking, .body = save_body});
  table.add({.name = "read_artefact_data", .lane = Lane::Async, .body = read_body});
  table.add({.name = "resolve_artefact_download_url", .lane = Lane::Async, .body = resolve_body});
  table.add({.name = "resolve_meeting_audio_url", .lane = Lane::Async, .body = audio_body});
}

}  // namespace qova_desktop_app_lib::artefacts
