#pragma once
// Password-less sign-in by a one-time code sent by e-mail or WhatsApp, and
// the pieces that the sign-in link (magic_link.h) shares with it.
//
// A successful sign-in ends the same way for codes and links: the auth host
// answers with a product sign-in token, Firebase exchanges it for a session
// (firebase.h), persist_session stores it (session_access.h) and the
// command answers with an AuthResult. A failure before the store leaves
// every stored thing as it was. Nothing here is retried, and nothing here
// keeps state between calls.
//
// Requests go to the product or development auth host (the `dev` switch)
// with a client from http_client() (connect 10 s, whole request 20 s) and
// no headers beyond the client's defaults. Redirects are not followed: a
// 3xx answer is a failure like any other status outside 200 to 299.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kSsoRequiredSentence =
    "Your organization requires single sign-on. Sign in with SSO instead.";
inline constexpr std::string_view kEmailCodeNotSentSentence =
    "We couldn't send the code. Double-check your email and try again.";
inline constexpr std::string_view kWhatsappCodeNotSentSentence =
    "We couldn't send the code. Double-check your number and try again.";
inline constexpr std::string_view kWhatsappRegionSentence =
    "WhatsApp codes aren't available for this number's country yet. Sign in with email instead.";
inline constexpr std::string_view kWrongCodeSentence = "That code didn't work. Check it or request a new one.";
inline constexpr std::string_view kUnreadableReplySentence = "Sign-in failed \u2014 unexpected response from Qova.";
inline constexpr std::string_view kNoTokenSentence = "Sign-in failed \u2014 Qova didn't return a token.";

// Where a code goes: {"whatsapp": number, "type": "whatsapp"} when
// `whatsapp` is present and not empty (the address is then ignored), else
// {"email": address or "", "type": "email"}.
AuthJson otp_destination(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp);

// A 403 whose body's "code" is exactly "SSO_REQUIRED", or whose "message"
// has the upper-case word SSO (words being runs of ASCII letters and
// digits: "SSO-only" counts, "SSOs" and "sso" do not).
bool is_sso_required(std::uint16_t status, const AuthJson& body);

// The sentence for a refused WhatsApp code request: the region sentence for
// a 400 whose message mentions "region" in any letter case, the single
// sign-on sentence for a 403, else the code-not-sent sentence.
std::string whatsapp_send_error(std::uint16_t status, std::string_view message);

// The sign-in token of a successful verify reply: the first JSON string of
// "signInToken", "token" and "/data/signInToken", in this order.
std::optional<std::string> sign_in_token(const AuthJson& reply);

// Sends a code. Fails with one sentence.
Result<void> auth_send_otp(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp,
                           bool dev, const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// Verifies a code and signs in with the session Firebase issues for it.
// The e-mail file gets `email`, except when the code went to WhatsApp.
Result<AuthResult> auth_login(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp,
                              std::string_view otp, std::string_view firebase_api_key, bool dev,
                              const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// The common end of a code or link sign-in, from the verify reply's body
// on: read the sign-in token (no Firebase call without one), exchange it
// with the same client, store the session with `email` and no avatar.
Result<AuthResult> finish_sign_in(const qova::net::HttpClient& client, const AuthJson& reply,
                                  std::string_view firebase_api_key, std::string_view auth_origin,
                                  std::optional<std::string> email, const qova::rt::CancelToken& cancel);

// Sends `body` as JSON to `path` on the auth host. No answer (also an auth
// host that is unset or not HTTPS) gives the unreachable sentence.
Result<qova::net::Response> post_to_auth_host(const qova::net::HttpClient& client, std::string_view origin,
                                              std::string_view path, const AuthJson& body,
                                              const qova::rt::CancelToken& cancel);

}  // namespace qova_desktop_app_lib::auth
