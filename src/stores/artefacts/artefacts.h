#pragma once
// Artefacts and meeting audio on the product's servers, for the signed-in
// user:
//   save_artefact                  {cdnBase, id, suggestedName} -> path | null
//   read_artefact_data             {cdnBase, id} -> {base64, mediaType}
//   resolve_artefact_download_url  {cdnBase, id} -> the redirect's Location
//   resolve_meeting_audio_url      {apiBase, meetingId, segment, ext} -> the same
//
// Each call checks that its base is one of the product's two hosts of that
// kind over plain HTTPS, takes the bearer key at that moment, sends one
// GET with its own HTTP client and keeps nothing. Downloads follow at most
// 10 redirects; the HTTP layer drops Authorization on a redirect to another
// host or port. Connection set-up is bounded, and a download that moves
// less than one byte a second for a minute is abandoned.
//
// A save streams the body into ".qova-download-<uuid>.tmp" beside the
// chosen path, flushes it and renames it into place; on any failure the
// temporary file is removed and the chosen path stays untouched.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/files/save_picker.h"

namespace qova_desktop_app_lib::artefacts {

using qova::base::Result;

inline constexpr std::uint64_t kPreviewLimit = 26'214'400;
inline constexpr std::string_view kTempPrefix = ".qova-download-";

namespace msg {
inline constexpr std::string_view kBaseNotAllowed = "This address is not allowed for Qova downloads.";
inline constexpr std::string_view kNetwork = "Network error while preparing the download.";
inline constexpr std::string_view kNoAccessFile = "You don't have access to this file.";
inline constexpr std::string_view kNoAccessRecording = "You don't have access to this recording.";
inline constexpr std::string_view kFileGone = "This file no longer exists.";
inline constexpr std::string_view kAudioGone = "This recording's audio is no longer available.";
inline constexpr std::string_view kTooMany = "Too many attempts. Wait a moment and try again.";
inline constexpr std::string_view kServer = "Qova is having trouble right now. Try again in a moment.";
inline constexpr std::string_view kSignInDownload = "You need to sign in to download this file.";
inline constexpr std::string_view kSignInPreview = "You need to sign in to preview this file.";
inline constexpr std::string_view kSignInPlay = "You need to sign in to play this recording.";
inline constexpr std::string_view kSaveOther = "Couldn't download the file. Try again.";
inline constexpr std::string_view kPreviewOther = "Couldn't load the preview. Try again.";
inline constexpr std::string_view kResolveOther = "Couldn't prepare the download. Try again.";
inline constexpr std::string_view kAudioOther = "Couldn't prepare the audio. Try again.";
inline constexpr std::string_view kDownloadLinkMissing = "The download link was missing from Qova's response.";
inline constexpr std::string_view kAudioLinkMissing = "The audio link was missing from Qova's response.";
inline constexpr std::string_view kNoParent = "The save destination has no parent folder.";
inline constexpr std::string_view kPrepare = "Couldn't prepare the download destination.";
inline constexpr std::string_view kReadBody = "Couldn't read the downloaded file.";
inline constexpr std::string_view kWrite = "Couldn't write the downloaded file.";
inline constexpr std::string_view kCommit = "Couldn't commit the downloaded file.";
inline constexpr std::string_view kTooLarge =
    "This file is too large to preview here \xe2\x80\x94 download it instead.";
inline constexpr std::string_view kPreviewRead = "Couldn't read the file for preview.";
}  // namespace msg

// What the commands run against. default_env() uses the process endpoints
// and the signed-in session; tests pass their own.
struct Env {
  std::array<std::string, 2> cdn_hosts;  // product and development CDN host names
  std::array<std::string, 2> api_hosts;  // product and development API host names
  std::function<Result<std::string>()> api_key;
  qova::net::ClientOptions client;
  std::chrono::milliseconds connect_timeout{30'000};
  qova::net::Request::LowSpeed low_speed{1, std::chrono::seconds(60)};
};
Env default_env();

struct ArtefactData {
  std::string base64;
  std::string media_type;
};

// The request URL for a base that passes the check: the base without its
// trailing "/" characters, then the path. None when the base is refused.
std::optional<std::string> artefact_url(const std::array<std::string, 2>& hosts, std::string_view base,
                                        std::string_view id);

// A cancel of `token` (the calling page went away) ends the download.
Result<std::optional<std::string>> save_artefact(const Env& env, files::SavePicker& picker, std::string_view cdn_base,
                                                 std::string_view id, std::string_view suggested_name,
                                                 const qova::rt::CancelToken& token = qova::rt::CancelToken::never());
Result<ArtefactData> read_artefact_data(const Env& env, std::string_view cdn_base, std::string_view id,
                                        const qova::rt::CancelToken& token = qova::rt::CancelToken::never());
Result<std::string> resolve_artefact_download_url(const Env& env, std::string_view cdn_base, std::string_view id);
Result<std::string> resolve_meeting_audio_url(const Env& env, std::string_view api_base, std::string_view meeting_id,
                                              std::uint32_t segment, std::string_view ext);

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::artefacts
