#pragma once
// Single sign-on: whether an e-mail domain is set up for SSO (discovery on
// the auth host), and the desktop SSO flow: the admin host's desktop-SSO
// page in the browser signs the user in with the company's identity
// provider and redirects to the loopback server with a hand-off code and
// this flow's state; the auth host exchanges the code for a custom sign-in
// token, which Firebase turns into the session that is stored.
//
// The e-mail address serves only to find the domain; it is neither sent in
// full nor stored here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kSsoNeedsWorkEmail = "Enter your work email to continue with SSO.";
inline constexpr std::string_view kSsoHandoffExpired =
    "Your company sign-in expired before it reached the app. Try again.";

// The lower-cased domain after the last "@" of the trimmed address, when
// the part before it is not empty and the domain has a "." and only ASCII
// letters, digits, "-" and ".". Nothing otherwise.
std::optional<std::string> sso_domain_of(std::string_view email);

// "{admin}/sso/desktop?domain={}&port={}&state={}" on the admin base chosen
// by `dev`, domain and state percent-encoded.
Result<std::string> sso_bridge_url(bool dev, std::string_view domain, std::uint16_t port, std::string_view state);

// True only when the auth host answers 2xx with {"sso": true}. Fails only
// when no answer arrives.
Result<bool> sso_discover(std::string_view email, bool dev);

// POST "{auth}/auth/handoff/exchange" {code, audience: "admin"}: the custom
// sign-in token.
Result<std::string> exchange_admin_handoff(const qova::net::HttpClient& client, bool dev, std::string_view code);

// The whole flow of the command sso_sign_in.
Result<AuthResult> sso_sign_in(std::string_view email, std::string_view firebase_api_key, bool dev,
                               const std::optional<std::string>& attempt_id);

}  // namespace qova_desktop_app_lib::auth
