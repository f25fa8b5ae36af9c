#pragma once
// Meeting audio to the product API: the plan command and the two upload
// commands, each a multipart POST to "meetings/{id}/audio/{segment}" below
// one of the product's own API hosts, with the bearer key of the user the
// web client names. Only the `main` window may call them.
//
// Recordings are found through the meeting capture's Recordings
// (meeting_capture/recordings.h), which resolves a recording path to a
// canonical file inside the recordings folder; the file is then opened
// without following a final link and the opened file must be the one that
// was resolved (same device and inode), so a link swapped in between cannot
// redirect what is read and sent.
//
// The commands run against their Environment, the module's state. Nothing
// else is kept between calls: each upload owns its HTTP client, its
// descriptors and its body stream. The bearer key is fetched per call.
//
// Threading: the commands run on the worker pool; everything here blocks
// the calling thread and may run on any thread but the main one.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/endpoints.h"
#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/meetings/meeting_capture/recordings.h"
#include "src/meetings/meeting_wav_parts/meeting_wav_parts.h"

namespace qova_desktop_app_lib::meeting_audio_upload {

using meeting_capture::RecordingFile;
using meeting_capture::Recordings;
using meeting_wav_parts::WavSourceSnapshot;
using qova::base::Result;

inline constexpr std::string_view kMainWindowOnly = "Meeting audio can only be uploaded from the main window.";
inline constexpr std::uint32_t kMaxSegment = 999'999'999;
inline constexpr std::uint64_t kMaxContentBytes = 209'715'200;
inline constexpr std::size_t kMaxReplyBytes = 4096;
inline constexpr std::size_t kChunkBytes = 65'536;

// Whether a meeting capture is running. It must not wait for the
// capture's lock (a lock held elsewhere counts as capturing).
using IsCapturing = std::function<bool()>;

// What the commands run against: the module's state, made by its start-up
// step; tests make their own.
struct Environment {
  // Where the recordings are (none: every recording is unavailable).
  std::shared_ptr<Recordings> recordings;
  // The running capture (empty: nothing captures).
  IsCapturing is_capturing;
  // The product and development API origins that uploads may go to
  // (empty: the process endpoints).
  std::function<qova::net::Endpoints()> endpoints;
  // Options of the client made for each upload (default: the product
  // defaults, which include the endpoints' network settings).
  std::optional<qova::net::ClientOptions> client_options;
};

// ---- guards shared by the three commands
Result<void> ensure_wav_command_context(std::string_view window_label, const IsCapturing& is_capturing);

// ---- planning
struct MeetingWavPlanInput {
  std::string path;
  std::string expected_uid;
};
Result<meeting_wav_parts::WavPlan> plan_meeting_wav(const Environment& env, std::string_view window_label,
                                                    const MeetingWavPlanInput& input);

// ---- uploads
struct MeetingAudioFileResponse {
  std::string audio_key;
  std::uint64_t size_bytes = 0;
  commands::Json to_json() const;
};

Result<std::string> api_upload_url(std::string_view api_base, std::string_view meeting_id, std::uint32_t segment,
                                   const qova::net::Endpoints& endpoints);
bool valid_audio_mime(std::string_view mime);
// The time limit of an upload of `content_size` bytes.
std::chrono::milliseconds upload_time_limit(std::uint64_t content_size);

// Fills the buffer with the next content bytes; 0 only at the end.
// The audio key of an upload's 2xx reply: the "audioKey" string of a JSON
// object read strictly. "Meeting audio upload failed: invalid response"
// for anything else, "... response missing audioKey" for an empty key.
Result<std::string> audio_key_of(std::string_view reply);

using ContentReader = std::function<Result<std::size_t>(std::span<char>)>;
Result<MeetingAudioFileResponse> send_multipart_audio(
    const std::string& url, const std::string& bearer_key, std::uint32_t segment, const std::string& mime,
    ContentReader content, std::uint64_t content_size, const qova::net::ClientOptions& options,
    const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

Result<MeetingAudioFileResponse> upload_wav_part(const std::string& url, const RecordingFile& file,
                                                 const WavSourceSnapshot& expected, const std::string& bearer_key,
                                                 std::uint32_t part_index, std::uint32_t segment, bool native_spool,
                                                 const qova::net::ClientOptions& options,
                                                 const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
// Sends the whole file as it is found, exactly as many bytes as its size
// measured before the open (a file that grows meanwhile is cut there).
Result<MeetingAudioFileResponse> upload_file(const std::string& url, const RecordingFile& file,
                                             const std::string& bearer_key, std::uint32_t segment,
                                             const std::string& mime, const qova::net::ClientOptions& options,
                                             const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

struct MeetingWavPartInput {
  std::string api_base;
  std::string meeting_id;
  std::uint32_t segment = 0;
  std::string path;
  std::uint32_t part_index = 0;
  WavSourceSnapshot source;
  std::string expected_uid;
};
struct MeetingAudioFileInput {
  std::string api_base;
  std::string meeting_id;
  std::uint32_t segment = 0;
  std::string path;
  std::string mime_type;
  std::string expected_uid;
};
// A cancel of `cancel` (the calling page went away) ends the transfer.
Result<MeetingAudioFileResponse> upload_meeting_wav_part(
    const Environment& env, std::string_view window_label, const MeetingWavPartInput& input,
    const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
Result<MeetingAudioFileResponse> upload_meeting_audio_file(
    const Environment& env, std::string_view window_label, const MeetingAudioFileInput& input,
    const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// plan_meeting_wav, upload_meeting_wav_part, upload_meeting_audio_file:
// asynchronous, argument `input`, run against the managed Environment.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
// Its start-up step manages the Environment: the meeting capture's
// Recordings and its capture, which plans and part uploads wait for.
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::meeting_audio_upload

namespace qova_desktop_app_lib::commands {
template <>
struct Decode<meeting_audio_upload::MeetingWavPlanInput> {
  static Result<meeting_audio_upload::MeetingWavPlanInput> from(const Json& v);
};
template <>
struct Decode<meeting_audio_upload::MeetingWavPartInput> {
  static Result<meeting_audio_upload::MeetingWavPartInput> from(const Json& v);
};
template <>
struct Decode<meeting_audio_upload::MeetingAudioFileInput> {
  static Result<meeting_audio_upload::MeetingAudioFileInput> from(const Json& v);
};
}  // namespace qova_desktop_app_lib::commands
