/*
 * Plans and uploads meeting recordings as multipart forms. A command passes the window guard, then
 * the address, the recording and the signed-in user's key are settled before the file is opened.
 * Both upload paths end in send_multipart_audio, which pulls the audio through a chain of readers,
 * so a recording is not loaded into memory whole. WAV parts are tied to the snapshot taken at
 * planning: it is compared before sending and again after the server has answered, and the audio
 * key is returned only if it still holds. The readers keep their position in shared state and can
 * be read through once.
 */
#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"
#include "platform/base/uuid.h"
#include "platform/net/url.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::meeting_audio_upload {
namespace {

namespace fs = std::filesystem;
using qova::base::fail;
using qova::base::retry_eintr;
using qova::base::UniqueFd;
namespace net = qova::net;
using meeting_wav_parts::WavPlan;

constexpr std::string_view kUnavailable = "The recording file is unavailable.";
constexpr std::string_view kFolderUnavailable = "The recording folder is unavailable.";
constexpr std::string_view kCaptureRunning = "Stop the current recording before planning playback audio.";
constexpr std::string_view kChangedSincePlanning =
    "The recording changed since planning; its source is kept on this device.";
constexpr std::string_view kChangedDuringUpload =
    "The recording changed during upload; its source is kept on this device.";
constexpr std::string_view kBadMime = "The recording audio format is invalid.";
constexpr std::string_view kTooLarge = "The recording audio exceeds the 200 MiB playback limit.";
constexpr std::string_view kUploadFailed = "The meeting audio upload failed.";

std::unexpected<qova::base::Error> fail_with(std::string_view sentence) { return fail(std::string(sentence)); }

// Without options in the environment the client's defaults apply.
net::ClientOptions client_options_of(const Environment& env) {
  return env.client_options.value_or(net::ClientOptions{});
}
net::Endpoints endpoints_of(const Environment& env) { return env.endpoints ? env.endpoints() : net::endpoints(); }
// Without a recordings folder in the environment no path can be looked up, so the command ends
// with the folder sentence.
Result<RecordingFile> find_recording(const Environment& env, std::string_view relative) {
  if (!env.recordings) return fail_with(kFolderUnavailable);
  return env.recordings->file(relative);
}

// Opens the checked file for reading without following a final link; the
// file opened must be the one that was checked.
enum class OpenFailure { Unavailable, OtherFile };
std::expected<UniqueFd, OpenFailure> open_checked(const RecordingFile& file) {
  // O_NONBLOCK keeps the open from hanging if the name now belongs to a FIFO, and O_CLOEXEC keeps
  // the descriptor out of programs the process starts.
  const int fd = retry_eintr([&] { return ::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(OpenFailure::Unavailable);
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return std::unexpected(OpenFailure::Unavailable);
  // Device and inode together identify a file, so one renamed over the path is noticed even with
  // the same name and size. It has its own failure value because upload_wav_part reports it as a
  // change, not as a missing file.
  if (st.st_dev != file.device || st.st_ino != file.inode) return std::unexpected(OpenFailure::OtherFile);
  return owned;
}

// For callers that need no distinction, a missing file and a replaced one give the same sentence.
Result<UniqueFd> open_for_reading(const RecordingFile& file) {
  auto fd = open_checked(file);
  if (!fd) return fail_with(kUnavailable);
  return std::move(*fd);
}

// Reads up to buffer.size() bytes, again when a signal interrupts the read.
Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  const ssize_t r = retry_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
  if (r < 0) return fail("The recording audio could not be read.");
  return static_cast<std::size_t>(r);
}

// Exactly `length` bytes of `fd` from its current offset; the file ending
// earlier fails the read (and with it the transfer).
ContentReader bounded_reader(std::shared_ptr<UniqueFd> fd, std::uint64_t length) {
  // Count and descriptor are shared, so copies of the reader continue one another and do not start
  // again.
  auto left = std::make_shared<std::uint64_t>(length);
  return [fd = std::move(fd), left](std::span<char> buffer) -> Result<std::size_t> {
    // Zero means the end of the content. A file that has grown since its length was taken is cut
    // off here.
    if (*left == 0) return std::size_t{0};
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, buffer.size()));
    auto got = read_some(fd->get(), buffer.subspan(0, want));
    if (!got) return got;
    // The request has already declared its length, so a shorter body cannot be passed off as
    // complete.
    if (*got == 0) return fail("The recording ended before its expected length.");
    *left -= *got;
    return got;
  };
}

// The first n Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four. For "aé€" and n = 2 the index goes 0, 1, 3, so three bytes are
    // kept and no character is split.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

// Takes the key from a successful reply such as {"audioKey":"k1"}, which gives "k1"; other members
// are not looked at. Text that is not a JSON object, and a key that is absent or not a string,
// count as an invalid response, while an empty key has a sentence of its own.
Result<std::string> audio_key_of(std::string_view reply) {
  qova::base::JsonReadOptions strict;
  auto parsed = qova::base::read_json(reply, strict);
  if (!parsed || !parsed->is_object()) return fail("Meeting audio upload failed: invalid response");
  auto it = parsed->find("audioKey");
  if (it == parsed->end() || !it->is_string()) return fail("Meeting audio upload failed: invalid response");
  auto key = it->get<std::string>();
  if (key.empty()) return fail("Meeting audio upload failed: response missing audioKey");
  return key;
}

// ---- guards

Result<void> ensure_wav_command_context(std::string_view window_label, const IsCapturing& is_capturing) {
  if (window_label != "main") return fail_with(kMainWindowOnly);
  // An empty callback counts as "not capturing".
  if (is_capturing && is_capturing()) return fail_with(kCaptureRunning);
  return {};
}

// ---- planning

Result<WavPlan> plan_meeting_wav(const Environment& env, std::string_view window_label,
                                 const MeetingWavPlanInput& input) {
  QOVA_TRY(ensure_wav_command_context(window_label, env.is_capturing));
  auto file = QOVA_TRY(find_recording(env, input.path));
  // Planning sends nothing, but only the signed-in owner may plan.
  QOVA_TRY(auth::stored_api_key_for_uid(input.expected_uid));
  // The guard is repeated because a capture may have begun during the key lookup, and planning
  // should not read a file still being written.
  QOVA_TRY(ensure_wav_command_context(window_label, env.is_capturing));
  auto fd = QOVA_TRY(open_for_reading(file));
  // Whether the file is a native spool is judged by the relative path the caller gave, not by the
  // file's content; the upload of a part judges it in the same way, so both plan alike.
  return meeting_wav_parts::plan_file(fd.get(), meeting_capture::is_native_spool(input.path));
}

// ---- uploads

commands::Json MeetingAudioFileResponse::to_json() const {
  commands::Json j = commands::Json::object();
  j["audioKey"] = audio_key;
  j["sizeBytes"] = size_bytes;
  return j;
}

// Builds the address the audio and the bearer key are sent to, and refuses any base outside the
// two configured hosts. For meeting "m-1" and segment 2 the path becomes /meetings/m-1/audio/2.
Result<std::string> api_upload_url(std::string_view api_base, std::string_view meeting_id, std::uint32_t segment,
                                   const net::Endpoints& endpoints) {
  if (segment > kMaxSegment) return fail("The meeting audio segment is invalid.");
  // The identifier is put into the path unescaped. Limiting it to letters, digits, "-" and "_"
  // keeps out "/", ".", "%" and "?", which could change the path or add a query.
  const bool id_ok =
      !meeting_id.empty() && meeting_id.size() <= 128 &&
      std::all_of(meeting_id.begin(), meeting_id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
  if (!id_ok) return fail("The meeting identifier is invalid.");
  auto base = net::parse_url(api_base);
  if (!base) return fail("The API address is invalid.");
  // An endpoint that is empty or cannot be parsed gives no host at all, so it cannot match the
  // base by accident.
  auto host_of = [](const std::string& origin) -> std::optional<std::string> {
    if (origin.empty()) return std::nullopt;
    auto u = net::parse_url(origin);
    if (!u) return std::nullopt;
    return u->host;
  };
  const auto product = host_of(endpoints.api_base);
  const auto dev = host_of(endpoints.dev_api_base);
  const bool known_host = (product && base->host == *product) || (dev && base->host == *dev);
  // Only a bare https origin passes. The path must be "/" so that the relative address resolves
  // directly under the root, and a port, credentials, query or fragment are refused, not dropped.
  if (base->scheme != "https" || base->port || !known_host || !base->username.empty() || !base->password.empty() ||
      base->query || base->fragment || base->path != "/")
    return fail("The API address is not allowed for meeting audio.");
  auto url = net::resolve_url(*base, fmt::format("meetings/{}/audio/{}", meeting_id, segment));
  if (!url) return fail("The meeting audio address is invalid.");
  return url->to_string();
}

bool valid_audio_mime(std::string_view mime) {
  if (mime.size() > 128) return false;
  // The type is written into the part's header as it stands, so control characters are refused: a
  // line break would end the header line early.
  if (!std::all_of(mime.begin(), mime.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E; })) return false;
  // Parameters are allowed but not checked, so "audio/webm;codecs=opus" passes as "audio/webm".
  // The comparison is exact: "Audio/WAV" fails, and so does "audio/wav ;x" because of the space.
  auto essence = mime.substr(0, mime.find(';'));
  return essence == "audio/wav" || essence == "audio/ogg" || essence == "audio/mp4" || essence == "audio/webm";
}

std::chrono::milliseconds upload_time_limit(std::uint64_t content_size) {
  // Allows one millisecond per 25 bytes on top of a fixed 90 s, and at most 600 s in all. For
  // 1,000,000 bytes that is 40 s + 90 s = 130 s; from 12,750,000 bytes on the cap applies.
  return std::chrono::milliseconds(std::min<std::uint64_t>(content_size / 25, 510'000) + 90'000);
}

namespace {

// The form around the audio: the part's head and the closing boundary.
struct FormFrame {
  std::string boundary, preamble, epilogue;
};

FormFrame form_frame(std::uint32_t segment, const std::string& mime) {
  FormFrame f;
  // A fresh random UUID per form makes it practically impossible for the boundary to occur within
  // the audio.
  f.boundary = "----QovaMeeting-" + qova::base::Uuid::v4().to_string();
  f.preamble = "--" + f.boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
               std::to_string(segment) + "\"\r\n" + "Content-Type: " + mime + "\r\n\r\n";
  // The leading line break belongs to the delimiter, not to the audio, so the part's content ends
  // exactly at its last byte.
  f.epilogue = "\r\n--" + f.boundary + "--\r\n";
  return f;
}

// The form's bytes: preamble, content, epilogue, in pieces of at most 64 KiB.
net::BodyReader form_reader(const FormFrame& frame, ContentReader content) {
  // The read position lives behind a shared pointer, so copies of the returned reader advance the
  // same stream.
  struct Stream {
    std::string preamble, epilogue;
    std::size_t pre_at = 0, epi_at = 0;
    ContentReader content;
    bool content_done = false;
  };
  auto stream = std::make_shared<Stream>(Stream{frame.preamble, frame.epilogue, 0, 0, std::move(content), false});
  return [stream](std::span<char> buffer) -> Result<std::size_t> {
    auto out = buffer.subspan(0, std::min(buffer.size(), kChunkBytes));
    // A call serves one phase only and may return less than the buffer holds; the next call goes
    // on from `pre_at`.
    if (stream->pre_at < stream->preamble.size()) {
      auto n = std::min(out.size(), stream->preamble.size() - stream->pre_at);
      std::memcpy(out.data(), stream->preamble.data() + stream->pre_at, n);
      stream->pre_at += n;
      return n;
    }
    if (!stream->content_done) {
      auto got = stream->content(out);
      if (!got) return got;
      // Zero from the content ends only the content. Passing it on would end the whole body
      // without the closing boundary, so the same call goes on to the epilogue.
      if (*got > 0) return got;
      stream->content_done = true;
    }
    // Once the epilogue is used up n is 0, which marks the end of the body.
    auto n = std::min(out.size(), stream->epilogue.size() - stream->epi_at);
    std::memcpy(out.data(), stream->epilogue.data() + stream->epi_at, n);
    stream->epi_at += n;
    return n;
  };
}

// The server's reply as it streams in, up to kMaxReplyBytes.
struct CollectedReply {
  bool head = false;
  bool too_large = false;
  std::string bytes;
};

void collect_reply(net::Request& request, const std::shared_ptr<CollectedReply>& reply) {
  request.on_head = [reply](long, const net::Headers&) {
    // Records that a reply had begun, so uploaded_key can tell a broken reply from a failed
    // upload.
    reply->head = true;
    return true;
  };
  request.sink = [reply](std::string_view chunk) {
    // The size is tested before appending, so the buffer stays within the limit. Returning false
    // breaks off the transfer, and the flag keeps the reason.
    if (reply->bytes.size() + chunk.size() > kMaxReplyBytes) {
      reply->too_large = true;
      return false;
    }
    reply->bytes.append(chunk);
    return true;
  };
}

// The stored file's key from what came back, or the sentence of what went
// wrong.
Result<std::string> uploaded_key(const net::HttpResult& answer, const CollectedReply& reply) {
  // This comes before the test of `answer`, because a transfer broken off by the sink may itself
  // look like a failed request.
  if (reply.too_large) return fail("The meeting audio response was too large.");
  if (!answer) {
    if (reply.head) return fail("The meeting audio response could not be read.");
    return fail_with(kUploadFailed);
  }
  // first_chars relies on valid UTF-8, so the check has to precede the error detail as well as the
  // JSON.
  if (!qova::base::is_valid_utf8(reply.bytes)) return fail("The meeting audio response was invalid.");
  if (!answer->ok()) {
    // The server's own words are kept to 200 characters. Status 413 with the body "too big" reads
    // "Meeting audio upload failed (413): too big".
    std::string detail = reply.bytes.empty() ? "" : ": " + first_chars(reply.bytes, 200);
    return fail(fmt::format("Meeting audio upload failed ({}){}", answer->status, detail));
  }
  return audio_key_of(reply.bytes);
}

}  // namespace

// Sends one form and returns the key the server gave it. `content` must yield exactly
// `content_size` bytes, because that number goes into the declared length of the body before the
// first byte is read.
Result<MeetingAudioFileResponse> send_multipart_audio(const std::string& url, const std::string& bearer_key,
                                                      std::uint32_t segment, const std::string& mime,
                                                      ContentReader content, std::uint64_t content_size,
                                                      const net::ClientOptions& options,
                                                      const qova::rt::CancelToken& cancel) {
  if (!valid_audio_mime(mime)) return fail_with(kBadMime);
  // An empty recording gets the same sentence as one over the limit.
  if (content_size < 1 || content_size > kMaxContentBytes) return fail_with(kTooLarge);

  // One frame serves both the reader and the length below. The boundary is random, so a second
  // frame would not match the first.
  const FormFrame frame = form_frame(segment, mime);
  auto client = net::HttpClient::create(options);
  if (!client) return fail("Could not start the meeting audio upload.");

  const auto limit = upload_time_limit(content_size);
  net::StreamBody body{form_reader(frame, std::move(content)),
                       frame.preamble.size() + content_size + frame.epilogue.size(),
                       "multipart/form-data; boundary=" + frame.boundary};
  auto request = net::Request::post(url, std::move(body)).bearer(bearer_key);
  // The same limit covers connecting and the whole exchange, so a slow connection uses up transfer
  // time.
  request.timeout = limit;
  request.connect_timeout = limit;
  // The address was checked before the call, so the key and audio must not follow a redirect
  // elsewhere. The streamed body could not be read a second time either.
  request.follow_redirects = false;
  auto reply = std::make_shared<CollectedReply>();
  collect_reply(request, reply);

  auto answer = client->send(std::move(request), cancel);
  auto key = QOVA_TRY(uploaded_key(answer, *reply));
  return MeetingAudioFileResponse{std::move(key), content_size};
}

// Sends one planned part as a WAV file of its own. The plan is worked out again from the open file
// and not taken from the caller, who supplies only the expected snapshot and the part's index.
Result<MeetingAudioFileResponse> upload_wav_part(const std::string& url, const RecordingFile& file,
                                                 const WavSourceSnapshot& expected, const std::string& bearer_key,
                                                 std::uint32_t part_index, std::uint32_t segment, bool native_spool,
                                                 const net::ClientOptions& options,
                                                 const qova::rt::CancelToken& cancel) {
  auto fd = QOVA_TRY(open_for_reading(file));
  auto s = QOVA_TRY(meeting_wav_parts::snapshot(fd.get()));
  // Comparing the snapshot first avoids planning a file that has already changed.
  if (s != expected) return fail_with(kChangedSincePlanning);
  auto plan = QOVA_TRY(meeting_wav_parts::plan_file(fd.get(), native_spool));
  // The plan carries its own snapshot, so this catches a change made between the first snapshot
  // and the planning.
  if (plan.source != expected) return fail_with(kChangedSincePlanning);
  if (part_index >= plan.parts.size()) return fail("The meeting audio part is out of range.");
  const auto part = plan.parts[part_index];
  const auto header = part.header();

  // The reader needs a descriptor it can own for as long as the request body lives, while `fd`
  // stays here for the check afterwards. Duplicates share one file offset, so nothing may move the
  // offset of `fd` while the transfer reads.
  const int second = retry_eintr([&] { return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0); });
  if (second < 0) return fail_with(kUnavailable);
  auto audio = std::make_shared<UniqueFd>(second);
  // A frame takes 4 bytes, so a part with first_frame 1000 starts 4000 bytes after the file's
  // header. The comparison with LLONG_MAX keeps the cast to off_t from turning negative.
  const auto offset = meeting_wav_parts::kHeaderBytes + 4 * part.first_frame;
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::lseek(audio->get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1))
    return fail("The recording audio range could not be read.");

  auto header_at = std::make_shared<std::size_t>(0);
  // The reader stops at the part's last frame: 480 frames are 1920 bytes, even if the file goes
  // on.
  auto frames = bounded_reader(audio, 4 * part.frame_count);
  ContentReader content = [header, header_at, frames](std::span<char> buffer) -> Result<std::size_t> {
    // The part's own header goes out first, then the frames. Both together must come to
    // part.byte_length, the size declared below.
    if (*header_at < header.size()) {
      auto n = std::min(buffer.size(), header.size() - *header_at);
      std::memcpy(buffer.data(), header.data() + *header_at, n);
      *header_at += n;
      return n;
    }
    return frames(buffer);
  };
  auto sent = send_multipart_audio(url, bearer_key, segment, "audio/wav", std::move(content), part.byte_length, options,
                                   cancel);
  if (!sent) return sent;

  // The server has answered; the key counts only if the recording is
  // still the planned one, through the handle and under its name.
  auto after = QOVA_TRY(meeting_wav_parts::snapshot(fd.get()));
  if (after != expected) return fail_with(kChangedDuringUpload);
  // After a rename over the path the old handle still shows the unchanged old file, so the name is
  // opened again and its identity compared.
  auto fresh = open_checked(file);
  if (!fresh) {
    if (fresh.error() == OpenFailure::OtherFile) return fail_with(kChangedDuringUpload);
    return fail_with(kUnavailable);
  }
  auto again = QOVA_TRY(meeting_wav_parts::snapshot(fresh->get()));
  if (again != expected) return fail_with(kChangedDuringUpload);
  sent->size_bytes = part.byte_length;
  return sent;
}

// Sends a whole file as it is, without plan or snapshot, so a change that keeps the length goes
// unnoticed here.
Result<MeetingAudioFileResponse> upload_file(const std::string& url, const RecordingFile& file,
                                             const std::string& bearer_key, std::uint32_t segment,
                                             const std::string& mime, const net::ClientOptions& options,
                                             const qova::rt::CancelToken& cancel) {
  if (!valid_audio_mime(mime)) return fail_with(kBadMime);
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) return fail_with(kUnavailable);
  // The size taken here fixes what is sent: bytes appended later are left out, and a file that
  // shrinks fails the transfer in bounded_reader.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 1 || size > kMaxContentBytes) return fail_with(kTooLarge);
  auto fd = QOVA_TRY(open_for_reading(file));
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  return send_multipart_audio(url, bearer_key, segment, mime, bounded_reader(shared, size), size, options, cancel);
}

namespace {

// Steps both upload commands take: the address, the recording and the key
// of the expected user, in this order.
struct Prepared {
  std::string url;
  RecordingFile file;
  std::string key;
};
// The key comes last, so a refused address or an unknown recording ends the command before the key
// is looked up.
Result<Prepared> prepare(const Environment& env, const std::string& api_base, const std::string& meeting_id,
                         std::uint32_t segment, const std::string& path, const std::string& expected_uid) {
  auto url = QOVA_TRY(api_upload_url(api_base, meeting_id, segment, endpoints_of(env)));
  auto file = QOVA_TRY(find_recording(env, path));
  auto key = QOVA_TRY(auth::stored_api_key_for_uid(expected_uid));
  return Prepared{std::move(url), std::move(file), std::move(key)};
}

}  // namespace

Result<MeetingAudioFileResponse> upload_meeting_wav_part(const Environment& env, std::string_view window_label,
                                                         const MeetingWavPartInput& input,
                                                         const qova::rt::CancelToken& cancel) {
  QOVA_TRY(ensure_wav_command_context(window_label, env.is_capturing));
  auto p = QOVA_TRY(prepare(env, input.api_base, input.meeting_id, input.segment, input.path, input.expected_uid));
  // A capture may have started while the key was fetched.
  QOVA_TRY(ensure_wav_command_context(window_label, env.is_capturing));
  const bool spool = meeting_capture::is_native_spool(input.path);
  return upload_wav_part(p.url, p.file, input.source, p.key, input.part_index, input.segment, spool,
                         client_options_of(env), cancel);
}

// Unlike the WAV commands this one checks only the window, so a finished file can be uploaded
// while another recording runs.
Result<MeetingAudioFileResponse> upload_meeting_audio_file(const Environment& env, std::string_view window_label,
                                                           const MeetingAudioFileInput& input,
                                                           const qova::rt::CancelToken& cancel) {
  if (window_label != "main") return fail_with(kMainWindowOnly);
  auto p = QOVA_TRY(prepare(env, input.api_base, input.meeting_id, input.segment, input.path, input.expected_uid));
  return upload_file(p.url, p.file, p.key, input.segment, input.mime_type, client_options_of(env), cancel);
}

void register_commands(commands::Table& table) {
  using commands::Answer;
  using commands::Call;
  // Each body decodes `input`, runs the step against the module's
  // Environment with the caller's label and answers its record as JSON.
  auto row = []<class In, class Out>(const char* name,
                                     Result<Out> (*run)(const Environment&, std::string_view, const In&)) {
    // In and Out are deduced from the function pointer, so a new command needs only a Decode
    // specialisation for its input and a to_json() on its result.
    return commands::Command{.name = name, .lane = commands::Lane::Async, .body = [run](const Call& call) -> Answer {
                               auto env = QOVA_TRY(call.state<Environment>("state"));
                               // Input that does not decode ends the command before the step runs.
                               auto input = QOVA_TRY(call.arg<In>("input"));
                               auto out = QOVA_TRY(run(*env, call.window_label(), input));
                               return out.to_json();
                             }};
  };
  // The uploads' transfers also end when the calling page goes.
  auto upload_row = []<class In, class Out>(const char* name,
                                            Result<Out> (*run)(const Environment&, std::string_view, const In&,
                                                               const qova::rt::CancelToken&)) {
    return commands::Command{.name = name, .lane = commands::Lane::Async, .body = [run](const Call& call) -> Answer {
                               auto env = QOVA_TRY(call.state<Environment>("state"));
                               auto input = QOVA_TRY(call.arg<In>("input"));
                               auto out = QOVA_TRY(run(*env, call.window_label(), input, call.cancel_token()));
                               return out.to_json();
                             }};
  };
  // Planning takes no cancel token, hence the plain row; the two uploads run long enough to need
  // one.
  table.add(row("plan_meeting_wav", plan_meeting_wav));
  table.add(upload_row("upload_meeting_wav_part", upload_meeting_wav_part));
  table.add(upload_row("upload_meeting_audio_file", upload_meeting_audio_file));
}

}  // namespace qova_desktop_app_lib::meeting_audio_upload

namespace qova_desktop_app_lib::commands {

using namespace meeting_audio_upload;

// The names in quotes are the JSON keys the page sends; renaming a member leaves them as they are,
// while changing a key breaks the callers.
Result<MeetingWavPlanInput> Decode<MeetingWavPlanInput>::from(const Json& v) {
  using In = MeetingWavPlanInput;
  return decode_record(v, "MeetingWavPlanInput", Field{"path", &In::path}, Field{"expectedUid", &In::expected_uid});
}

// `source` is the snapshot the page got from planning and hands back; upload_wav_part compares it
// with the file.
Result<MeetingWavPartInput> Decode<MeetingWavPartInput>::from(const Json& v) {
  using In = MeetingWavPartInput;
  return decode_record(v, "MeetingWavPartInput", Field{"apiBase", &In::api_base}, Field{"meetingId", &In::meeting_id},
                       Field{"segment", &In::segment}, Field{"path", &In::path}, Field{"partIndex", &In::part_index},
                       Field{"source", &In::source}, Field{"expectedUid", &In::expected_uid});
}

// `mimeType` is taken as plain text here and judged later by valid_audio_mime.
Result<MeetingAudioFileInput> Decode<MeetingAudioFileInput>::from(const Json& v) {
  using In = MeetingAudioFileInput;
  return decode_record(v, "MeetingAudioFileInput", Field{"apiBase", &In::api_base}, Field{"meetingId", &In::meeting_id},
                       Field{"segment", &In::segment}, Field{"path", &In::path}, Field{"mimeType", &In::mime_type},
                       Field{"expectedUid", &In::expected_uid});
}

}  // namespace qova_desktop_app_lib::commands
