#pragma once
// Sign-in with a Microsoft account through the system browser: OAuth 2.0
// authorization code with PKCE against the Microsoft identity platform
// (tenant "common", public client, no secret) on a loopback redirect. The
// Microsoft ID token goes to the product auth host, whose sign-in token
// Firebase's custom-token sign-in turns into the session that is stored.
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kMicrosoftNotConfigured =
    "Microsoft sign-in isn't configured yet. Add the Microsoft client ID and Firebase key.";

struct MicrosoftConfig {
  std::string client_id;
  std::string firebase_api_key;
};

// The authorization URL: client_id, redirect_uri, response_type,
// response_mode, scope, code_challenge, code_challenge_method, prompt, state
// (the attempt's random state, which the redirect must carry back).
std::string microsoft_authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view challenge,
                                        std::string_view state);

// The Microsoft ID token for an authorization code.
Result<std::string> exchange_microsoft_code(const qova::net::HttpClient& client, std::string_view client_id,
                                            std::string_view code, std::string_view verifier,
                                            std::string_view redirect_uri);

// POST "{auth}/auth/oauth" {providerId, idToken}: the product sign-in token.
Result<std::string> oauth_sign_in_with_provider(const qova::net::HttpClient& client, bool dev,
                                                std::string_view provider_id, std::string_view id_token,
                                                std::string_view fallback);

// The whole flow of the command microsoft_sign_in.
Result<AuthResult> microsoft_sign_in(const MicrosoftConfig& config, bool dev,
                                     const std::optional<std::string>& attempt_id);

}  // namespace qova_desktop_app_lib::auth
