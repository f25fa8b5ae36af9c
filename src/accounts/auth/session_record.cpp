/*
 * Translates a NativeSession to and from its keychain text. Decoding checks only the shape and the
 * JSON types, while validate_stored_session judges the contents, so a decoded record needs that
 * second step before it is relied on. Encoding leaves out the ID token and keeps its fingerprint,
 * which is what lets a record without a token still pass validation.
 */
#include "src/accounts/auth/session_record.h"

#include <array>

#include "platform/base/base64.h"
#include "platform/base/json.h"
#include "platform/base/sha256.h"
#include "platform/base/utf8.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
using base::ordered_json;

// The digest is 32 bytes, or 256 bits; at 6 bits a character that gives 43 characters once the
// padding is left off.
std::string id_token_fingerprint(std::string_view id_token) {
  auto digest = base::sha256(id_token);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                base::Padding::None);
}

Result<NativeSession> validate_stored_session(NativeSession session) {
  bool valid = session.version == kSessionVersion && !session.refresh_token.empty() &&
               (!session.id_token.empty() || !session.id_token_fingerprint.empty()) &&
               !session.firebase_api_key.empty() && !session.uid.empty() && session.expires_at > 0;
  if (!valid) return base::fail(kInvalidSession);
  return session;
}

Result<std::string> encode_session_record(const NativeSession& s) {
  // The labels are there for the error text, which names the faulty field without repeating its
  // secret value.
  const std::array<std::pair<const char*, const std::string*>, 4> texts{{
      {"refresh token", &s.refresh_token},
      {"ID-token fingerprint", &s.id_token_fingerprint},
      {"Firebase key", &s.firebase_api_key},
      {"user id", &s.uid},
  }};
  for (const auto& [name, value] : texts)
    if (!base::is_valid_utf8(*value)) return base::fail(std::string("the ") + name + " is not valid UTF-8");
  ordered_json record = ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // stored record.
  record["version"] = s.version;
  record["refresh_token"] = s.refresh_token;
  record["id_token_fingerprint"] = s.id_token_fingerprint;
  record["expires_at"] = s.expires_at;
  record["firebase_api_key"] = s.firebase_api_key;
  record["uid"] = s.uid;
  return base::dump(record);
}

namespace {

// A string field that may be missing (empty) but, when present, must be a
// string: null is a wrong type here, not an absence.
Result<std::string> optional_text(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  return base::to_string(*it, std::string("field `") + key + "`");
}

Result<NativeSession> from_object(const ordered_json& obj) {
  NativeSession s;
  // The range is checked here but not the meaning: version 2 decodes, and is refused later by
  // validate_stored_session.
  auto version = QOVA_TRY(base::get_u8(obj, "version"));
  s.version = version;
  auto refresh = QOVA_TRY(base::get_string(obj, "refresh_token"));
  s.refresh_token = std::move(refresh);
  auto id_token = QOVA_TRY(optional_text(obj, "id_token"));
  s.id_token = std::move(id_token);
  auto fingerprint = QOVA_TRY(optional_text(obj, "id_token_fingerprint"));
  s.id_token_fingerprint = std::move(fingerprint);
  auto expires = QOVA_TRY(base::get_i64(obj, "expires_at"));
  s.expires_at = expires;
  auto key = QOVA_TRY(base::get_string(obj, "firebase_api_key"));
  s.firebase_api_key = std::move(key);
  auto uid = QOVA_TRY(base::get_string(obj, "uid"));
  s.uid = std::move(uid);
  return s;
}

Result<NativeSession> from_array(const ordered_json& arr) {
  // Nothing is optional in this form, because a value is known only by its position; an absent ID
  // token must be present as an empty string.
  if (arr.size() != 7)
    return base::fail("a session record array must hold exactly 7 values, not " + std::to_string(arr.size()));
  NativeSession s;
  auto version = QOVA_TRY(base::to_u8(arr[0], "element 0 (version)"));
  s.version = version;
  // Follows the array positions: i = 0 reads element 1 into refresh_token and i = 2 reads element
  // 3 into the fingerprint. All three are strings, so a swapped order would decode without an
  // error and mix up the tokens.
  std::string* texts[] = {&s.refresh_token, &s.id_token, &s.id_token_fingerprint};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = QOVA_TRY(base::to_string(arr[i + 1], "element " + std::to_string(i + 1)));
    *texts[i] = std::move(t);
  }
  auto expires = QOVA_TRY(base::to_i64(arr[4], "element 4 (expires_at)"));
  s.expires_at = expires;
  auto key = QOVA_TRY(base::to_string(arr[5], "element 5 (firebase_api_key)"));
  s.firebase_api_key = std::move(key);
  auto uid = QOVA_TRY(base::to_string(arr[6], "element 6 (uid)"));
  s.uid = std::move(uid);
  return s;
}

}  // namespace

// The outermost JSON type picks the form; a bare string, number or null is refused even though it
// is valid JSON.
Result<NativeSession> decode_session_record(std::string_view text) {
  auto json = QOVA_TRY(base::read_json(text));
  if (json.is_object()) return from_object(json);
  if (json.is_array()) return from_array(json);
  return base::fail("a session record must be a JSON object");
}

}  // namespace qova_desktop_app_lib::auth
