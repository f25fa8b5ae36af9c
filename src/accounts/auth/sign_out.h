#pragma once
// Ending a sign-in on this computer.
//
// auth_sign_out removes the local sign-in at once (keychain items, session
// cache, e-mail and profile files) and answers without waiting; a
// background task then stops the browser bridge and only after that
// revokes the session on the auth host ("scope" "current", or "all" for
// "Sign out everywhere"), on a fixed retry schedule. auth_abort_login
// discards a sign-in the web client no longer wants: it removes the local
// sign-in of that one user and revokes nothing.
//
// Neither removes a newer sign-in: sign-out clears only the session the web
// client names, and the revocation gives up as soon as a newer sign-in was
// stored (the sign-in counter of session_access.h moved).
//
// Both commands hold the session lock from the keychain read to the end of
// their local changes. The revocation task holds no lock of this module;
// several may run at once, each with its own snapshot and schedule.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "src/accounts/auth/session_record.h"
#include "src/accounts/auth/session_state.h"

namespace qova_desktop_app_lib::auth {

// Waits before the first to the sixth revocation attempt: the last is
// 230 s after the first.
inline constexpr std::array<std::chrono::milliseconds, 6> kRevokeSchedule = {
    std::chrono::seconds(0),  std::chrono::seconds(5),  std::chrono::seconds(15),
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120)};
// The snapshot's ID token is reused only while more than this remains.
inline constexpr std::int64_t kLogoutTokenSlackSeconds = 300;
inline constexpr std::chrono::seconds kRevokeRequestTimeout{5};

// Whether sign-out may clear `stored`: when nothing is stored, when `uid`
// names its user, when `api_key` is its ID token or has its fingerprint,
// or when neither `uid` nor `api_key` is given. An empty `api_key` counts
// as not given: a record read from the keychain has no ID token, and an
// empty key must never match it (it would clear another user's session).
bool should_clear_session(const std::optional<std::string>& uid, const std::optional<std::string>& api_key,
                          const std::optional<NativeSession>& stored);

// The cached session when it is `stored` (same refresh token), since it
// carries the in-memory ID token; otherwise `stored` itself.
NativeSession cached_session_for_logout(const SessionState& state, const NativeSession& stored);

// POST "/auth/session/logout" with the bearer, the client header and
// {"scope": "all" | "current"}. Fails when the origin is not HTTPS.
Result<qova::net::Request> logout_request(std::string_view id_token, std::string_view auth_origin, bool all);

// What the revocation task is given when it is spawned.
struct Revocation {
  std::optional<NativeSession> snapshot;  // none: only the bridge is stopped
  std::uint64_t login_epoch = 0;          // the sign-in counter at the end of the local sign-out
  bool dev = false;
  bool all = false;
};

// The revocation task: stops the bridge, then sends the revocation after
// each wait of the schedule until an answer below 500. Ends early when a
// sign-in was stored meanwhile, when Firebase refuses to refresh the
// snapshot, or when `cancel` is cancelled. Reports nothing. Runs against
// the context and sign-in counter of `state`.
void revoke_with_retry(const SessionState& state, Revocation revocation,
                       const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// The bridge's stop: stops a running bridge process and returns when it is
// gone; never fails.
void stop_bridge();

// The user's sign-out. Fails only with a keychain sentence (or
// kSignInNotRunning); `all` absent counts as false.
Result<void> auth_sign_out(const std::optional<std::string>& uid, const std::optional<std::string>& api_key, bool dev,
                           bool all);

// Removes the local sign-in when it belongs to `uid`; contacts nothing.
Result<void> auth_abort_login(std::string_view uid);

// Revocation tasks of `state` still running.
std::size_t revocations_running(SessionState& state);
// Waits until no revocation task of `state` runs; false when `timeout`
// passed first.
bool wait_for_revocations(SessionState& state, std::chrono::milliseconds timeout);
// Ends the waits of every running revocation task of `state` (at exit);
// later sign-outs start theirs afresh.
void cancel_pending_revocations(SessionState& state);

}  // namespace qova_desktop_app_lib::auth
