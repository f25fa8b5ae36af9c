#pragma once
// Sign-in by a link sent by e-mail. The link arrives as a deep link on the
// application's URL scheme (host "auth", query key "token"); the web client
// passes its token to auth_magic_link. Requests, clients and the end of a
// successful sign-in are those of the code sign-in (otp_sign_in.h).
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/cancel.h"
#include "src/accounts/auth/session_access.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kLinkNotSentSentence =
    "We couldn't send the sign-in link. Double-check your email and try again.";
inline constexpr std::string_view kBadLinkSentence = "That sign-in link is invalid or has expired. Request a new one.";

// Asks the auth host to mail a sign-in link; `source` tells it which client
// asked ("desktop"). Fails with one sentence.
Result<void> auth_request_magic_link(std::string_view email, std::string_view source, bool dev,
                                     const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// Verifies a link's token and signs in. The e-mail file gets the address
// the auth host names in its reply ("/emailAddresses/0/address"), if any.
Result<AuthResult> auth_magic_link(std::string_view token, std::string_view firebase_api_key, bool dev,
                                   const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

}  // namespace qova_desktop_app_lib::auth
