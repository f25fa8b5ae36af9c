#pragma once
// The Firebase Authentication REST exchange: a custom sign-in token from the
// product auth host becomes a session (accounts:signInWithCustomToken), and
// a session is refreshed with its refresh token (the secure-token endpoint).
// Replies that carry tokens become a valid NativeSession here.
//
// Reply values are looked up under their camelCase key and, only when that
// key is absent, under the snake_case key ("idToken"/"id_token",
// "refreshToken"/"refresh_token", "expiresIn"/"expires_in",
// "localId"/"user_id"). A present key whose value has the wrong form counts
// as missing and does not fall back.
//
// Nothing here holds a lock or keeps state; the caller hands in the HTTP
// client with its time-outs. Tokens travel only over HTTPS: a Firebase URL
// of another scheme is refused before anything is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "src/accounts/auth/session_record.h"

namespace qova_desktop_app_lib::auth {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kFirebaseNotConfigured = "Firebase sign-in isn't configured yet.";
inline constexpr std::string_view kSignInFailed = "Sign-in failed. Try again.";
inline constexpr std::string_view kUnexpectedFirebaseReply = "Unexpected response from Firebase.";
inline constexpr std::string_view kNoIdToken = "Firebase didn't return an ID token.";
inline constexpr std::string_view kNoRefreshToken = "Firebase didn't return a refresh token.";
inline constexpr std::string_view kNoUserId = "Firebase didn't return a user id.";
inline constexpr std::string_view kInvalidLifetime = "Firebase returned an invalid session lifetime.";

inline constexpr std::int64_t kMaxSessionLifetime = 86400;

// Exchanges a custom token for a session at the accounts:signInWithCustomToken
// URL of the endpoints. Fails with a sentence fit for the user.
Result<NativeSession> firebase_sign_in_with_custom_token(
    const qova::net::HttpClient& client, std::string_view firebase_api_key, std::string_view custom_token,
    const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// Refreshes `session` at the secure-token URL. The error is a session error
// (session_error.h): Expired when Firebase refused it (400, 401, 403, an
// unusable reply, a session for another user), Offline otherwise.
Result<NativeSession> refresh_native_session_at(const qova::net::HttpClient& client, const NativeSession& session,
                                                std::string_view secure_token_url,
                                                const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// Session construction from a reply; expires_at is now + the lifetime.
Result<NativeSession> session_from_firebase_response(const Json& reply, std::string_view firebase_api_key);
// The same, taking the user id from the "sub" claim of the reply's ID token.
Result<NativeSession> session_from_custom_token_response(const Json& reply, std::string_view firebase_api_key);
Result<NativeSession> session_from_firebase_response_for_uid(const Json& reply, std::string_view firebase_api_key,
                                                             std::string_view uid);

// A string claim (1 to 128 bytes) of the token's payload, read without
// verifying the token; none for anything else.
std::optional<std::string> string_claim_from_id_token(std::string_view id_token, std::string_view claim);

}  // namespace qova_desktop_app_lib::auth
