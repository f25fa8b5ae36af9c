#pragma once
// The only road to the signed-in session: the session cache, the session
// lock and the refresh through Firebase (all held by the state in use,
// session_state.h), and the accessors that other modules use for the bearer
// key and identity of the user.
//
// The bearer key is the session's current Firebase ID token. A cached
// session is served while more than 300 s of it remain; otherwise the
// keychain record is refreshed. A stored record carries no ID token, so the
// first use after each start refreshes. Callers take the key per request and
// never keep it.
//
// Every call here blocks (keychain work on the blocking pool, network
// requests): call them from async workers, never from the main thread.
//
// Locks: the session lock serialises loading, refreshing, persisting,
// registering, signing out and get_stored_session, and is held across
// keychain tasks and network requests (a refresh up to its 20 s time-out).
// The cache mutex is taken only for a copy in or out, always inside the
// session lock: the order is session lock, then cache mutex.
//
// Callers that queued for the session lock while a refresh request ran take
// its outcome (the new session, the cached fallback or the failure) instead
// of sending their own; a call that starts after the outcome refreshes
// again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "platform/rt/semaphore.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/auth/session_record.h"
#include "src/accounts/auth/session_state.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::int64_t kRefreshMarginSeconds = 300;
inline constexpr std::string_view kDifferentAccount = "This recording belongs to a different signed-in account.";

// ---- the session lock --------------------------------------------------------

// Holding one means holding the session lock; it is released when the
// guard is dropped, on any thread.
// The guard keeps the state whose lock it holds.
class SessionLockGuard {
 public:
  SessionLockGuard(SessionLockGuard&&) noexcept = default;
  SessionLockGuard& operator=(SessionLockGuard&&) noexcept = default;

  SessionState& state() const { return *state_; }

 private:
  friend Result<SessionLockGuard> lock_session(std::shared_ptr<SessionState> state,
                                               const qova::rt::CancelToken& cancel);
  SessionLockGuard(std::shared_ptr<SessionState> state, qova::rt::Semaphore::Permit permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}
  std::shared_ptr<SessionState> state_;  // outlives the permit
  qova::rt::Semaphore::Permit permit_;
};

// Waits in line (first come, first served) for the session lock of the
// state in use. Fails when `cancel` is cancelled first, or with
// kSignInNotRunning when no state is in use.
Result<SessionLockGuard> lock_session(const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
// The same for the lock of `state`.
Result<SessionLockGuard> lock_session(std::shared_ptr<SessionState> state, const qova::rt::CancelToken& cancel);

// ---- access --------------------------------------------------------------------

// The session with a fresh ID token, or a session error (session_error.h).
Result<NativeSession> current_session(const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
// The same for callers that already hold the session lock.
Result<NativeSession> current_session_locked(const SessionLockGuard& held,
                                             const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// The bearer key; failures carry the session error's sentence.
Result<std::string> stored_api_key(const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
// The bearer key only when the session belongs to `uid` (not empty, equal
// byte for byte); otherwise kDifferentAccount.
Result<std::string> stored_api_key_for_uid(std::string_view uid,
                                           const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

struct ReleaseIdentity {
  std::string uid;
  std::string id_token;
};
Result<ReleaseIdentity> stored_release_identity(const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// ---- storing a new sign-in ---------------------------------------------------

// The answer of every sign-in command that completes in the application:
// {"apiKey": the new session's ID token, "uid": its user id}, in this order.
struct AuthResult {
  std::string api_key;
  std::string uid;

  static AuthResult from(const NativeSession& session) { return {session.id_token, session.uid}; }
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["apiKey"] = api_key;
    out["uid"] = uid;
    return out;
  }
};

// Stores a session that Firebase has just issued, with its side files, and
// revokes and deletes an API key of an earlier version. `auth_base` is the
// auth host origin in use. Fails only when the keychain write (or one of its
// keychain tasks) fails; then nothing else has changed.
// `cancel` ends the wait for the session lock (nothing is stored then).
Result<void> persist_session(const NativeSession& session, std::string_view auth_base, std::optional<std::string> email,
                             std::optional<std::string> avatar_url,
                             const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// Offers an API key of an earlier version for revocation on the production
// and then the development auth host (HTTPS only, 5 s each); every outcome
// is ignored. The hosts and network settings are those of `ctx`.
void revoke_legacy_api_key_everywhere(const Context& ctx, std::string_view legacy_key);

// ---- helpers -------------------------------------------------------------------

// The module clock of the state in use: whole Unix seconds.
Result<std::int64_t> now_epoch_seconds();

// The most any reply of the sign-in, token and auth hosts may hold; far
// above any real one. A longer reply is cut off at this size and fails as
// a request that got no answer.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

// Options for a client of those hosts: the context's network settings and
// the reply limit, no time-outs.
qova::net::ClientOptions peer_client_options(const Context& ctx);

// The client of a refresh and of the sign-in requests: connect time-out
// 10 s, whole request 20 s, with the endpoints' network settings (of `ctx`,
// or of the state in use).
Result<qova::net::HttpClient> http_client(const Context& ctx);
Result<qova::net::HttpClient> http_client();

}  // namespace qova_desktop_app_lib::auth
