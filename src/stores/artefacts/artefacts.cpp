/*
 * Fetches artefacts and meeting audio links over HTTPS for the signed-in user. Each public call
 * first builds its URL from a base that must match a known host, then takes the key, builds a
 * client and sends one GET; save_artefact asks for a destination before taking the key. The two
 * resolvers stop at the redirect and hand back its Location, while save and preview follow it and
 * take the body. Failures decided inside transfer callbacks are kept in locals, which are read
 * before the transfer's own result so that the more exact sentence wins.
 */
#include "src/stores/artefacts/artefacts.h"

#include <cstdio>
#include <filesystem>

#include "platform/base/ascii.h"
#include "platform/base/base64.h"
#include "platform/base/staged_file.h"
#include "platform/base/utf8.h"
#include "platform/net/endpoints.h"
#include "platform/net/url.h"
#include "src/accounts/auth/session_access.h"
#include "src/files/exports.h"

namespace qova_desktop_app_lib::artefacts {
namespace {

namespace net = qova::net;
using qova::base::fail;

// Returns the bare unexpected value, which converts to a Result of any type, so functions with
// different results can share it.
std::unexpected<qova::base::Error> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// The sentences of one command, by outcome.
struct Texts {
  // Used when no key could be had, before anything is sent; a key that the server turns down gives
  // no_access instead.
  std::string_view sign_in;
  std::string_view no_access;
  std::string_view gone;
  std::string_view other;
  std::string_view link_missing;  // resolvers only
  bool too_many = false;          // 429 has its own sentence
};
// The fields are set by position, so a new one in Texts must be added to all four tables. Save and
// preview leave link_missing empty because they never go through resolve().
constexpr Texts kSaveTexts{msg::kSignInDownload, msg::kNoAccessFile, msg::kFileGone, msg::kSaveOther, {}, false};
constexpr Texts kPreviewTexts{msg::kSignInPreview, msg::kNoAccessFile, msg::kFileGone, msg::kPreviewOther, {}, false};
constexpr Texts kResolveTexts{msg::kSignInDownload, msg::kNoAccessFile,        msg::kFileGone,
                              msg::kResolveOther,   msg::kDownloadLinkMissing, true};
constexpr Texts kAudioTexts{msg::kSignInPlay, msg::kNoAccessRecording, msg::kAudioGone,
                            msg::kAudioOther, msg::kAudioLinkMissing,  true};

// Maps a status outside 2xx to a sentence. With kSaveTexts a 429 falls through to "other", with
// kAudioTexts it gives kTooMany; 503 gives kServer with either.
std::string_view status_sentence(long status, const Texts& t) {
  if (status == 401 || status == 403) return t.no_access;
  if (status == 404) return t.gone;
  if (status == 429 && t.too_many) return msg::kTooMany;
  if (status >= 500 && status <= 599) return msg::kServer;
  return t.other;
}

// Accepts tab and the bytes 0x20 to 0x7e, so line breaks, other control characters and non-ASCII
// bytes all refuse the value.
bool is_plain_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// A base that does not parse gives an empty host, which checked_base() never accepts, so a bad
// endpoint closes that slot instead of matching a URL without a host.
std::string host_of(const std::string& base) {
  auto url = net::parse_url(base);
  return url ? url->host : std::string();
}

// The base without trailing "/", or none when it is not one of `hosts`
// over HTTPS with nothing but the root path.
std::optional<std::string> checked_base(const std::array<std::string, 2>& hosts, std::string_view base) {
  auto url = net::parse_url(base);
  if (!url || url->scheme != "https" || url->opaque_path) return std::nullopt;
  // The whole host is compared, so a subdomain or a longer name that merely ends in an allowed
  // host is refused.
  if (url->host.empty() || (url->host != hosts[0] && url->host != hosts[1])) return std::nullopt;
  if (!url->username.empty() || !url->password.empty() || url->port || url->query || url->fragment || url->path != "/")
    return std::nullopt;
  // Callers append a path that starts with "/", so a base kept with its slash would give
  // "//artefacts".
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// Works on a copy of the options, as env is const. A large file may take long, so a stalled
// transfer is ended by the low_speed rule that get_with_key() sets on the request.
Result<net::HttpClient> client_for(const Env& env) {
  auto options = env.client;
  options.connect_timeout = env.connect_timeout;
  options.timeout = std::chrono::milliseconds(0);
  return net::HttpClient::create(std::move(options));
}

net::Request get_with_key(std::string url, const std::string& key, const Env& env) {
  net::Request request = net::Request::get(std::move(url)).bearer(key);
  request.connect_timeout = env.connect_timeout;
  request.low_speed = env.low_speed;
  return request;
}

// Asks the server for its redirect without following it.
Result<std::string> resolve(const Env& env, std::optional<std::string> url, const Texts& texts) {
  // The callers pass on an empty URL when the base was refused, so that this sentence is chosen in
  // one place.
  if (!url) return refuse(msg::kBaseNotAllowed);
  // An Env without a key source counts as signed out; calling an empty std::function would throw.
  auto key = env.api_key ? env.api_key() : fail("no key source");
  if (!key) return refuse(texts.sign_in);
  auto client = client_for(env);
  if (!client) return refuse(msg::kNetwork);
  net::Request request = get_with_key(std::move(*url), *key, env);
  // The Location itself is the answer, so the redirect must come back as a reply instead of being
  // followed.
  request.follow_redirects = false;
  auto reply = client->send(std::move(request));
  if (!reply) return refuse(msg::kNetwork);
  if (reply->status >= 300 && reply->status <= 399) {
    auto location = reply->header("location");
    // The link goes on to the page, so one with control or non-ASCII bytes is treated as if it
    // were missing.
    if (!location || !is_plain_header_value(*location)) return refuse(texts.link_missing);
    return *location;
  }
  // A 2xx lands here too: without a redirect there is no link to return, and status_sentence()
  // gives "other" for it.
  return refuse(status_sentence(reply->status, texts));
}

// The download's temporary file beside the destination: a name of its own,
// mode 0666 less the umask, removed unless it was renamed into place.
Result<qova::base::StagedFile> stage_beside(const std::filesystem::path& folder) {
  qova::base::StagedFileOptions options;
  options.mode = 0666;
  options.exact_mode = false;
  options.prefix = std::string(kTempPrefix);
  return qova::base::StagedFile::create(folder, std::move(options));
}

}  // namespace

Env default_env() {
  const auto& endpoints = net::endpoints();
  Env env;
  env.cdn_hosts = {host_of(endpoints.cdn_base), host_of(endpoints.dev_cdn_base)};
  env.api_hosts = {host_of(endpoints.api_base), host_of(endpoints.dev_api_base)};
  // The key is looked up when a command calls this, not when the Env is made, so a save uses the
  // session as it stands after the dialog closes.
  env.api_key = [] { return auth::stored_api_key(); };
  return env;
}

// For id "a1" the result is the trimmed base followed by "/artefacts/a1/download".
std::optional<std::string> artefact_url(const std::array<std::string, 2>& hosts, std::string_view base,
                                        std::string_view id) {
  auto checked = checked_base(hosts, base);
  if (!checked) return std::nullopt;
  return *checked + "/artefacts/" + std::string(id) + "/download";
}

Result<std::optional<std::string>> save_artefact(const Env& env, files::SavePicker& picker, std::string_view cdn_base,
                                                 std::string_view id, std::string_view suggested_name,
                                                 const qova::rt::CancelToken& token) {
  auto url = artefact_url(env.cdn_hosts, cdn_base, id);
  // Checked before the picker opens, so the user is not asked for a place for a download that
  // would be refused anyway.
  if (!url) return refuse(msg::kBaseNotAllowed);
  auto picked = QOVA_TRY(files::pick_save_path(picker, suggested_name));
  // No path picked is a success without a value, not an error.
  if (!picked) return std::optional<std::string>();
  const std::filesystem::path destination = *picked;
  auto key = env.api_key ? env.api_key() : fail("no key source");
  if (!key) return refuse(kSaveTexts.sign_in);
  auto client = client_for(env);
  if (!client) return refuse(msg::kNetwork);

  // Stays empty until a 2xx head arrives, so an error reply never creates a file. Every early
  // return below destroys it, which removes an uncommitted file.
  std::optional<qova::base::StagedFile> temp;
  std::optional<std::string_view> failure;  // a sentence decided inside the transfer
  long status = 0;
  bool head_seen = false;
  net::Request request = get_with_key(std::move(*url), *key, env);
  request.follow_redirects = true;
  request.max_redirects = 10;
  // Returning false stops the transfer before the body. The callbacks capture locals by reference,
  // which holds because send() returns its reply before they go out of scope.
  request.on_head = [&](long code, const net::Headers&) {
    head_seen = true;
    status = code;
    if (code < 200 || code > 299) return false;
    auto folder = destination.parent_path();
    if (folder.empty() || !destination.has_filename()) {
      failure = msg::kNoParent;
      return false;
    }
    auto staged = stage_beside(folder);
    if (!staged) {
      failure = msg::kPrepare;
      return false;
    }
    temp = std::move(*staged);
    return true;
  };
  request.sink = [&](std::string_view chunk) {
    if (temp && temp->write(chunk)) return true;
    failure = msg::kWrite;
    return false;
  };
  auto reply = client->send(std::move(request), token);
  // The order of these checks matters: a callback that stops the transfer may also make send()
  // fail. A 404 is thus reported as kFileGone, not as a network error.
  if (failure) return refuse(*failure);
  if (head_seen && (status < 200 || status > 299)) return refuse(status_sentence(status, kSaveTexts));
  // A staged file means that a good head had arrived, so the body was cut short; without one the
  // request itself failed.
  if (!reply) return refuse(temp ? msg::kReadBody : msg::kNetwork);
  if (!reply->ok()) return refuse(status_sentence(reply->status, kSaveTexts));
  // Covers a successful reply for which no file was staged: the commit needs a file to rename,
  // even an empty one.
  if (!temp) {
    auto staged = stage_beside(destination.parent_path());
    if (!staged) return refuse(msg::kPrepare);
    temp = std::move(*staged);
  }
  // A failure of the folder's flush comes after the rename: the file is in place.
  if (!temp->commit(destination.filename().string()) && !temp->committed()) return refuse(msg::kCommit);
  // A native path may hold bytes that are not UTF-8, so the returned text can differ from the real
  // name and is for the reply, not for reopening the file.
  return std::optional<std::string>(qova::base::to_valid_utf8(destination.native()));
}

Result<ArtefactData> read_artefact_data(const Env& env, std::string_view cdn_base, std::string_view id,
                                        const qova::rt::CancelToken& token) {
  auto url = artefact_url(env.cdn_hosts, cdn_base, id);
  if (!url) return refuse(msg::kBaseNotAllowed);
  auto key = env.api_key ? env.api_key() : fail("no key source");
  if (!key) return refuse(kPreviewTexts.sign_in);
  auto client = client_for(env);
  if (!client) return refuse(msg::kNetwork);

  std::optional<std::string_view> failure;
  long status = 0;
  bool head_seen = false;
  std::string media_type = "application/octet-stream";
  net::Request request = get_with_key(std::move(*url), *key, env);
  request.follow_redirects = true;
  request.max_redirects = 10;
  // Holds the limit when Content-Length is absent, unreadable or too small; the check in on_head
  // only refuses earlier, before any body is read.
  request.max_body_bytes = static_cast<std::size_t>(kPreviewLimit);
  request.on_head = [&](long code, const net::Headers& headers) {
    head_seen = true;
    status = code;
    if (code < 200 || code > 299) return false;
    if (auto length = headers.get("content-length")) {
      // Exactly 26214400 bytes still passes; 26214401 is refused.
      if (auto n = qova::base::parse_decimal_u64(*length); n && *n > kPreviewLimit) {
        failure = msg::kTooLarge;
        return false;
      }
    }
    if (auto type = headers.get("content-type"); type && is_plain_header_value(*type)) {
      std::string_view t = *type;
      // Drops parameters: "text/plain; charset=utf-8" becomes "text/plain". With no ";" find()
      // gives npos and substr() keeps the whole value.
      t = t.substr(0, t.find(';'));
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      media_type = std::string(t);
    }
    return true;
  };
  auto reply = client->send(std::move(request), token);
  if (failure) return refuse(*failure);
  if (head_seen && (status < 200 || status > 299)) return refuse(status_sentence(status, kPreviewTexts));
  if (!reply) {
    if (reply.error().kind == net::TransferError::Kind::TooLarge) return refuse(msg::kTooLarge);
    // Once a head was seen the connection worked, so the failure lies in reading the body.
    return refuse(head_seen ? msg::kPreviewRead : msg::kNetwork);
  }
  if (!reply->ok()) return refuse(status_sentence(reply->status, kPreviewTexts));
  return ArtefactData{qova::base::base64_encode(reply->body), std::move(media_type)};
}

Result<std::string> resolve_artefact_download_url(const Env& env, std::string_view cdn_base, std::string_view id) {
  return resolve(env, artefact_url(env.cdn_hosts, cdn_base, id), kResolveTexts);
}

// Checks against the API hosts, not the CDN ones. Meeting "m1", segment 3 and ext "ogg" give
// "/meetings/m1/audio/3?ext=ogg" after the base.
Result<std::string> resolve_meeting_audio_url(const Env& env, std::string_view api_base, std::string_view meeting_id,
                                              std::uint32_t segment, std::string_view ext) {
  auto base = checked_base(env.api_hosts, api_base);
  std::optional<std::string> url;
  if (base)
    url = *base + "/meetings/" + std::string(meeting_id) + "/audio/" + std::to_string(segment) +
          "?ext=" + std::string(ext);
  return resolve(env, std::move(url), kAudioTexts);
}

}  // namespace qova_desktop_app_lib::artefacts
