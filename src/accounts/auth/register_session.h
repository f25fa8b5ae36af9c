#pragma once
// Registration of a desktop session: the auth host issues a new sign-in
// token whose Firebase ID token carries the claim "qovaSessionId", and the
// stored session is replaced by the new one. The web client calls it after
// a browser or single-sign-on sign-in and whenever it restores a stored
// sign-in, and ignores the outcome; the next call tries again.
//
// A registered session is recognised by its ID token alone: once the claim
// is there, calls do nothing until a new sign-in brings a token without it.
// The replacement happens under the session lock and only when the keychain
// still holds the very session that was registered (same refresh token), so
// a sign-out or another sign-in during the request wins. It leaves the
// sign-in counter, the e-mail file and the profile alone.
#include <chrono>
#include <string_view>

#include "platform/rt/cancel.h"
#include "src/accounts/auth/session_record.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kSessionIdClaim = "qovaSessionId";
// The whole registration request and its Firebase exchange each get this long.
inline constexpr std::chrono::seconds kRegisterTimeout{10};

// Silent about network, server and Firebase failures; fails only with a
// keychain sentence from the re-check and store under the lock.
Result<void> auth_register_session(bool dev, const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

}  // namespace qova_desktop_app_lib::auth
