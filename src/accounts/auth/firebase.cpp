/*
 * Turns Firebase token replies into NativeSession values, for a custom-token sign-in and for a
 * refresh. Both network functions insist on https, post with the API key in the query, read the
 * reply and pass it to the session_from functions, which meet in
 * session_from_firebase_response_for_uid. They differ in how they report failure: the sign-in
 * returns message texts, while the refresh sorts failures into offline and expired. Nothing is
 * saved here; the caller receives the session.
 */
#include "src/accounts/auth/firebase.h"

#include <charconv>

#include "platform/base/base64.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/net/url.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/oauth/friendly.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::auth";
constexpr std::size_t kMaxClaimBytes = 128;

bool is_https(std::string_view url) {
  auto parsed = net::parse_url(url);
  return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

// url + "key=<percent-encoded key>" as its (first or further) query parameter.
std::string with_key(std::string_view url, std::string_view key) {
  std::string out(url);
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += "key=";
  out += net::percent_encode_component(key);
  return out;
}

// Replies are read strictly, but an integer too large for 64 bits is kept
// (as a float) so that it fails as a value rather than as the whole reply.
base::Result<Json> read_reply(std::string_view body) {
  base::JsonReadOptions options;
  options.big_integers = base::BigIntegers::AsFloat;
  return base::read_json(body, options);
}

// The value under the camelCase key, else (only when that key is absent)
// under the snake_case key.
const Json* lookup(const Json& reply, const char* camel, const char* snake) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(camel);
  // A camelCase key that is present wins even when its value is null, and the snake_case value is
  // then not consulted.
  if (it != reply.end()) return &*it;
  it = reply.find(snake);
  if (it != reply.end()) return &*it;
  return nullptr;
}

std::optional<std::string> non_empty_string(const Json& reply, const char* camel, const char* snake) {
  const Json* v = lookup(reply, camel, snake);
  // An empty string counts as missing, so an empty token can't get into a session.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A decimal integer: an optional sign and digits only, fitting 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One sign was already removed, so "+-5" fails here on its second sign, as do spaces and
  // "3600.0".
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars accepts a minus but no plus, so only the minus is put back. Parsing it together
  // with the digits also lets the smallest 64-bit value through, which negating afterwards would
  // overflow.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> lifetime(const Json& reply) {
  const Json* v = lookup(reply, "expiresIn", "expires_in");
  if (!v) return std::nullopt;
  std::optional<std::int64_t> seconds;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // An integer that doesn't fit leaves the value empty and is refused below. A JSON float
    // matches neither branch and ends the same way.
    if (auto i = base::to_i64(*v)) seconds = *i;
  } else if (v->is_string()) {
    seconds = parse_decimal(v->get_ref<const std::string&>());
  }
  // Both 3600 and "3600" pass, while 0 and negative values are refused. The upper bound also keeps
  // the later addition to the current time small.
  if (!seconds || *seconds < 1 || *seconds > kMaxSessionLifetime) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<std::string> string_claim_from_id_token(std::string_view id_token, std::string_view claim) {
  // The token must have exactly two dots: "a.b.c" yields the payload "b", while "a.b" and
  // "a.b.c.d" give none.
  auto first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = id_token.find('.', first + 1);
  if (second == std::string_view::npos || id_token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  // JWT parts are base64url without padding, so the decoder is told to expect none.
  auto payload = base::base64url_decode(id_token.substr(first + 1, second - first - 1), base::Padding::None);
  if (!payload) return std::nullopt;
  auto json = base::read_json(*payload);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find(claim);
  if (it == json->end() || !it->is_string()) return std::nullopt;
  const auto& value = it->get_ref<const std::string&>();
  // The limit counts bytes, not characters: a claim of 128 bytes passes and one of 129 is treated
  // as absent.
  if (value.empty() || value.size() > kMaxClaimBytes) return std::nullopt;
  return value;
}

// The common end of the reply readers. The caller supplies the uid because replies differ in where
// they carry it; the reply must hold both tokens and a valid lifetime, and the first one missing
// decides the error.
Result<NativeSession> session_from_firebase_response_for_uid(const Json& reply, std::string_view firebase_api_key,
                                                             std::string_view uid) {
  auto id_token = non_empty_string(reply, "idToken", "id_token");
  if (!id_token) return base::fail(kNoIdToken);
  auto refresh_token = non_empty_string(reply, "refreshToken", "refresh_token");
  if (!refresh_token) return base::fail(kNoRefreshToken);
  auto seconds = lifetime(reply);
  if (!seconds) return base::fail(kInvalidLifetime);
  NativeSession s;
  s.version = kSessionVersion;
  s.refresh_token = std::move(*refresh_token);
  // The fingerprint has to be taken before the next line moves the token away.
  s.id_token_fingerprint = id_token_fingerprint(*id_token);
  s.id_token = std::move(*id_token);
  // Stored as an absolute time: at 1000000 with a lifetime of 3600 the session expires at 1003600.
  s.expires_at = QOVA_TRY(now_epoch_seconds()) + *seconds;
  s.firebase_api_key = std::string(firebase_api_key);
  s.uid = std::string(uid);
  return validate_stored_session(std::move(s));
}

Result<NativeSession> session_from_firebase_response(const Json& reply, std::string_view firebase_api_key) {
  // Sign-in replies name the user localId, and token refresh replies name it user_id.
  auto uid = non_empty_string(reply, "localId", "user_id");
  if (!uid) return base::fail(kNoUserId);
  return session_from_firebase_response_for_uid(reply, firebase_api_key, *uid);
}

Result<NativeSession> session_from_custom_token_response(const Json& reply, std::string_view firebase_api_key) {
  auto id_token = non_empty_string(reply, "idToken", "id_token");
  if (!id_token) return base::fail(kNoIdToken);
  // A custom-token reply has no localId, so the user id is read from the ID token's "sub" claim.
  auto uid = string_claim_from_id_token(*id_token, "sub");
  if (!uid) return base::fail(kNoUserId);
  return session_from_firebase_response_for_uid(reply, firebase_api_key, *uid);
}

Result<NativeSession> firebase_sign_in_with_custom_token(const net::HttpClient& client,
                                                         std::string_view firebase_api_key,
                                                         std::string_view custom_token,
                                                         const qova::rt::CancelToken& cancel) {
  if (firebase_api_key.empty()) return base::fail(kFirebaseNotConfigured);
  const std::string url = QOVA_TRY(context()).endpoints->firebase_custom_token_url;
  // Tested before the request is built, since that request carries the API key in its URL and the
  // custom token in its body.
  if (!is_https(url)) {
    qova::log::warn(kLog, "the custom-token sign-in URL is not an https URL; nothing was sent");
    return base::fail(kFirebaseNotConfigured);
  }
  Json body = Json::object();
  // Asks Firebase to include a refresh token, without which the session couldn't be built.
  body["returnSecureToken"] = true;
  body["token"] = std::string(custom_token);
  auto reply = client.send(net::Request::post(with_key(url, firebase_api_key), net::json_body(body)), cancel);
  if (!reply) return base::fail(kUnreachableSentence);
  if (!reply->ok()) {
    auto status = static_cast<std::uint16_t>(reply->status < 0 || reply->status > 65535 ? 0 : reply->status);
    return base::fail(oauth::friendly(status, kSignInFailed));
  }
  auto json = read_reply(reply->body);
  if (!json) return base::fail(kUnexpectedFirebaseReply);
  return session_from_custom_token_response(*json, firebase_api_key);
}

// Exchanges the session's refresh token for a new session and leaves the given one untouched.
// Offline means the old session may still be good and a later try can succeed; expired means the
// user has to sign in again.
Result<NativeSession> refresh_native_session_at(const net::HttpClient& client, const NativeSession& session,
                                                std::string_view secure_token_url,
                                                const qova::rt::CancelToken& cancel) {
  if (!is_https(secure_token_url)) {
    qova::log::warn(kLog, "the secure-token URL is not an https URL; the session was not refreshed");
    return std::unexpected(session_offline());
  }
  auto body = net::form_body({{"grant_type", "refresh_token"}, {"refresh_token", session.refresh_token}});
  auto reply =
      client.send(net::Request::post(with_key(secure_token_url, session.firebase_api_key), std::move(body)), cancel);
  if (!reply) return std::unexpected(session_offline());
  if (!reply->ok()) {
    // These statuses mean the refresh token or key was refused. Others, such as 429 or 503, count
    // as offline, so a passing server problem doesn't end the session.
    if (reply->status == 400 || reply->status == 401 || reply->status == 403) return std::unexpected(session_expired());
    return std::unexpected(session_offline());
  }
  auto json = read_reply(reply->body);
  // A successful status with an unreadable body counts as expired, not offline.
  if (!json) return std::unexpected(session_expired());
  auto refreshed = session_from_firebase_response(*json, session.firebase_api_key);
  // The refreshed session must belong to the same user; a different uid is rejected rather than
  // switching accounts unnoticed.
  if (!refreshed || refreshed->uid != session.uid) return std::unexpected(session_expired());
  return refreshed;
}

}  // namespace qova_desktop_app_lib::auth
