#pragma once
// The signed-in desktop session and its keychain record.
//
// The record is one compact JSON object with snake_case keys in a fixed
// order: "version", "refresh_token", "id_token_fingerprint", "expires_at",
// "firebase_api_key", "uid". The ID token is the bearer key of every
// product-API call; it lives in memory only and is never written, so a
// session read back from a record this application wrote has an empty
// `id_token` and must be refreshed before use.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::auth {

using qova::base::Error;
using qova::base::Result;

inline constexpr std::uint8_t kSessionVersion = 1;

struct NativeSession {
  std::uint8_t version = kSessionVersion;
  std::string refresh_token;         // never empty in a valid session
  std::string id_token;              // in memory only
  std::string id_token_fingerprint;  // base64url(SHA-256(id_token)), no padding
  std::int64_t expires_at = 0;       // Unix seconds at which id_token expires
  std::string firebase_api_key;      // every refresh of this session uses it
  std::string uid;                   // Firebase user id

  bool operator==(const NativeSession&) const = default;
};

inline constexpr std::string_view kInvalidSession = "Stored desktop session is invalid";

// base64url without padding of the SHA-256 digest of the token's bytes;
// always 43 characters.
std::string id_token_fingerprint(std::string_view id_token);

// The session unchanged when it is valid (version 1, a refresh token, an ID
// token or its fingerprint, a Firebase key, a user id, expires_at > 0),
// else kInvalidSession. An expiry in the past is still valid.
Result<NativeSession> validate_stored_session(NativeSession session);

// The record text (never carrying the ID token). Fails with the reason when
// a field is not valid UTF-8, which JSON cannot carry unchanged.
Result<std::string> encode_session_record(const NativeSession& session);

// Reads a record: the object form (keys in any order, unknown keys skipped,
// "id_token" and "id_token_fingerprint" optional) or the array of the seven
// fields in declaration order. Duplicate keys, missing required keys, values
// of the wrong JSON type (null included), out-of-range integers and text
// after the value are refused. The result is not validated.
Result<NativeSession> decode_session_record(std::string_view text);

}  // namespace qova_desktop_app_lib::auth
