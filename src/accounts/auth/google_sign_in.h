#pragma once
// Sign-in with a Google account through the system browser: OAuth 2.0
// authorization code with PKCE on a loopback redirect, then Firebase's IdP
// sign-in turns the Google ID token into the session that is stored.
//
// The Google client secret is a build setting (Endpoints, empty by
// default) and is sent only in the code exchange. No step is retried; a
// failure before the store leaves the stored session as it was.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net/http.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kGoogleNotConfigured =
    "Google sign-in isn't configured yet. Add the Google client ID and Firebase key.";
inline constexpr std::string_view kOAuthScope = "openid email profile";

struct GoogleConfig {
  std::string client_id;
  std::string firebase_api_key;
};

// The authorization URL the browser is sent to: client_id, redirect_uri,
// response_type, scope, code_challenge, code_challenge_method, access_type,
// prompt, state (the attempt's random state, which the redirect must carry
// back).
std::string google_authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                                     std::string_view redirect_uri, std::string_view challenge, std::string_view state);

// The Google ID token for an authorization code, from the token endpoint.
Result<std::string> exchange_google_code(const qova::net::HttpClient& client, std::string_view client_id,
                                         std::string_view code, std::string_view verifier,
                                         std::string_view redirect_uri);

struct IdpSignIn {
  NativeSession session;
  std::optional<std::string> email;       // a non-empty "email" of the reply
  std::optional<std::string> avatar_url;  // a non-empty "photoUrl" of the reply
};

// Firebase's accounts:signInWithIdp with a Google ID token.
Result<IdpSignIn> firebase_sign_in_with_idp(const qova::net::HttpClient& client, std::string_view firebase_api_key,
                                            std::string_view google_id_token);

// The whole flow of the command google_sign_in.
Result<AuthResult> google_sign_in(const GoogleConfig& config, bool dev, const std::optional<std::string>& attempt_id);

}  // namespace qova_desktop_app_lib::auth
