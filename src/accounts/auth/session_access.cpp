/*
 * Serves the session from the cheapest source that still has a usable ID token: the cached copy,
 * then the keychain record, then a refresh through Firebase. The key and identity accessors go
 * through current_session, which takes the session lock and leaves the work to
 * current_session_locked. persist_session takes that same lock itself, so a caller that already
 * holds it would wait on itself. Both the refresh and the sign-in path write the keychain before
 * the cache, so a failed write leaves the cached session as it was.
 */
#include "src/accounts/auth/session_access.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/rt/pool.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/identity_files.h"
#include "src/accounts/auth/keychain_task.h"
#include "src/accounts/auth/profile.h"
#include "src/accounts/auth/session_store.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;
namespace rt = qova::rt;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::auth";

// The comparison is strict: with now = 1000 and the 300 s margin, an expiry of 1300 is already
// stale and 1301 is still fresh. An empty ID token is never fresh, whatever its expiry says.
bool fresh(const NativeSession& s, std::int64_t now) {
  return !s.id_token.empty() && now + kRefreshMarginSeconds < s.expires_at;
}

Error cancelled_session_wait() { return session_other(std::string(kSessionWaitCancelled)); }

// Fills in the user's profile after a sign-in; its verdict does not matter
// here (a failed fetch only leaves no profile cached).
void fetch_and_save_profile_step(const std::optional<std::string>& avatar_url, const NativeSession& session,
                                 std::string_view auth_base, const rt::CancelToken& cancel) {
  (void)fetch_and_save_profile(avatar_url, session.id_token, auth_base, session.uid, cancel);
}

}  // namespace

Result<SessionLockGuard> lock_session(std::shared_ptr<SessionState> state, const rt::CancelToken& cancel) {
  auto permit = state->lock().acquire(cancel);
  if (!permit) return std::unexpected(cancelled_session_wait());
  return SessionLockGuard(std::move(state), std::move(*permit));
}

Result<SessionLockGuard> lock_session(const rt::CancelToken& cancel) {
  return lock_session(QOVA_TRY(session_state()), cancel);
}

// Forgets the last refresh outcome before the cached session changes, so a caller still queued for
// the lock cannot pick up an outcome older than this session or sign-out. The two mutexes are held
// one after the other, never nested.
void SessionState::cache(std::optional<NativeSession> session) {
  {
    std::lock_guard lock(refresh_mutex_);
    refresh_.reset();
  }
  std::lock_guard lock(cache_mutex_);
  cache_ = std::move(session);
}

std::optional<NativeSession> SessionState::cached() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

std::uint64_t SessionState::refreshes_ended() const {
  std::lock_guard lock(refresh_mutex_);
  return refreshes_ended_;
}

// Failures are counted and kept as well, which lets the callers queued behind a failed refresh
// share its error instead of repeating the request.
void SessionState::record_refresh(const Result<NativeSession>& result) {
  std::lock_guard lock(refresh_mutex_);
  ++refreshes_ended_;
  refresh_ = result;
}

std::optional<Result<NativeSession>> SessionState::refresh_since(std::uint64_t seen) const {
  std::lock_guard lock(refresh_mutex_);
  if (refreshes_ended_ == seen) return std::nullopt;
  // The count can have moved while the outcome is empty, because cache() clears the outcome but
  // not the count. The caller then gets nothing and does its own lookup.
  return refresh_;
}

Result<std::int64_t> now_epoch_seconds() { return QOVA_TRY(context()).clock(); }

// Leaves the time-outs to the caller: http_client and revoke_legacy_api_key_everywhere each set
// their own before creating a client.
net::ClientOptions peer_client_options(const Context& ctx) {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(0);
  options.ca_file = ctx.endpoints->ca_file;
  options.host_map = ctx.endpoints->host_map;
  options.use_endpoint_network = false;  // the context's endpoints carry them
  options.max_body_bytes = kMaxReplyBytes;
  return options;
}

Result<net::HttpClient> http_client() { return http_client(QOVA_TRY(context())); }

Result<net::HttpClient> http_client(const Context& ctx) {
  auto options = peer_client_options(ctx);
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(20);
  auto client = net::HttpClient::create(std::move(options));
  if (!client)
    return std::unexpected(
        session_other(fmt::format("Couldn't set up a secure connection: {}", client.error().message)));
  return client;
}

namespace {

// What a refresh request that was not cancelled comes to: the stored new
// session, the unexpired cached one while Firebase cannot be reached, or the
// failure.
Result<NativeSession> finish_refresh(SessionState& state, const Context& ctx, Result<NativeSession> refreshed,
                                     const std::optional<NativeSession>& cached) {
  const auto& keychain = ctx.keychain;
  if (!refreshed) {
    // The fallback ignores the refresh margin: a cached token with 120 s left is too old to be
    // served without a refresh, but is still returned when Firebase is unreachable. Any other kind
    // of failure is passed on, even if the cached token has time left.
    if (session_error_kind(refreshed.error()) == SessionErrorKind::Offline && cached && !cached->id_token.empty() &&
        ctx.clock() < cached->expires_at)
      return *cached;
    return std::unexpected(refreshed.error());
  }
  // A refresh that did succeed is stored: Firebase may have rotated the
  // refresh token, and the old one may no longer work.
  auto saved = QOVA_TRY(keychain_task([keychain, s = *refreshed] { return save_native_session(*keychain, s); }));
  // QOVA_TRY above has dealt with a failed task; this is the failure of the write itself. The task
  // gets no cancel token, so a late cancel cannot lose a refresh token that was just rotated.
  if (!saved) return std::unexpected(session_other(saved.error().message));
  state.cache(*refreshed);
  return refreshed;
}

}  // namespace

Result<NativeSession> current_session_locked(const SessionLockGuard& held, const rt::CancelToken& cancel) {
  auto& state = held.state();
  const auto ctx = context_of(state);
  const auto cached = state.cached();
  if (cached && cached->expires_at > ctx.clock() + kRefreshMarginSeconds) return *cached;

  auto keychain = ctx.keychain;
  // The outer QOVA_TRY unwraps the task and the inner result is the read itself. Either failure
  // returns before the clean-up below, so cached data and side files are wiped only when the
  // keychain answered that there is no record.
  auto stored = QOVA_TRY(QOVA_TRY(keychain_task([keychain] { return read_native_session(*keychain); }, cancel)));

  if (!stored) {
    state.cache(std::nullopt);
    clear_email();
    clear_profile();
    auto legacy = QOVA_TRY(keychain_task([keychain] { return read_legacy_api_key(*keychain); }, cancel));
    if (legacy) {
      // Revocation comes before deletion because the key is needed to authorise its own
      // revocation. The caller still gets "not signed in": an old key is never turned into a
      // session.
      revoke_legacy_api_key_everywhere(ctx, *legacy);
      QOVA_TRY(keychain_task([keychain] { clear_legacy_api_key(*keychain); }));
    }
    return std::unexpected(not_signed_in());
  }

  NativeSession session = std::move(*stored);
  // Succeeds only for a record that carries its own ID token; records written by
  // encode_session_record do not, so they go on to the refresh.
  if (fresh(session, ctx.clock())) {
    state.cache(session);
    return session;
  }

  // The refresh works from the keychain record; the cached copy is only the
  // fallback while Firebase cannot be reached.
  auto client = QOVA_TRY(http_client(ctx));
  auto refreshed = refresh_native_session_at(client, session, ctx.endpoints->firebase_secure_token_url, cancel);
  // A refresh cut short by this caller's own cancel says nothing about the
  // server: the callers behind it try for themselves.
  if (!refreshed && cancel.cancelled()) return std::unexpected(cancelled_session_wait());
  auto outcome = finish_refresh(state, ctx, std::move(refreshed), cached);
  // Must follow finish_refresh, whose call to cache() clears the recorded outcome; in the other
  // order the waiting callers would find nothing to share.
  state.record_refresh(outcome);
  return outcome;
}

Result<NativeSession> current_session(const rt::CancelToken& cancel) {
  auto state = QOVA_TRY(session_state());
  // Read before queueing for the lock. If the count is 7 here and a refresh ends during the wait,
  // it becomes 8 and that outcome is shared; a caller that starts afterwards reads 8 and looks for
  // itself.
  const auto seen = state->refreshes_ended();
  auto held = QOVA_TRY(lock_session(std::move(state), cancel));
  // A refresh ended while this caller waited: its outcome is this caller's.
  if (auto shared = held.state().refresh_since(seen)) return std::move(*shared);
  return current_session_locked(held, cancel);
}

Result<std::string> stored_api_key(const rt::CancelToken& cancel) {
  auto session = current_session(cancel);
  if (!session) return base::fail(session.error().message);
  return std::move(session->id_token);
}

Result<std::string> stored_api_key_for_uid(std::string_view uid, const rt::CancelToken& cancel) {
  auto session = current_session(cancel);
  if (!session) return base::fail(session.error().message);
  // An empty uid is turned down before the comparison, so it cannot match a session whose own uid
  // is empty.
  if (uid.empty() || session->uid != uid) return base::fail(kDifferentAccount);
  return std::move(session->id_token);
}

Result<ReleaseIdentity> stored_release_identity(const rt::CancelToken& cancel) {
  auto session = current_session(cancel);
  if (!session) return base::fail(session.error().message);
  return ReleaseIdentity{std::move(session->uid), std::move(session->id_token)};
}

Result<void> persist_session(const NativeSession& session, std::string_view auth_base, std::optional<std::string> email,
                             std::optional<std::string> avatar_url, const rt::CancelToken& cancel) {
  auto held = QOVA_TRY(lock_session(cancel));
  const auto ctx = context_of(held.state());
  auto keychain = ctx.keychain;

  auto saved = keychain_task([keychain, session] { return save_native_session(*keychain, session); });
  if (!saved) return base::fail(saved.error().message);
  if (!*saved) return base::fail(saved->error().message);

  // Besides replacing the session, this drops any earlier refresh outcome, so callers waiting for
  // the lock get the new sign-in.
  held.state().cache(session);

  // The avatar has to be read before clear_profile removes it. Only a profile owned by the same
  // uid counts, so another account's picture is not carried over.
  std::optional<std::string> previous_avatar;
  if (auto previous = read_owned_profile(session.uid)) {
    auto it = previous->find("avatarUrl");
    if (it != previous->end() && it->is_string()) previous_avatar = it->get<std::string>();
  }
  clear_profile();
  if (!email) clear_email();

  held.state().count_login();

  auto legacy = keychain_task([keychain] { return read_legacy_api_key(*keychain); });
  if (!legacy) return base::fail(legacy.error().message);
  if (*legacy) revoke_legacy_api_key_everywhere(ctx, **legacy);
  auto cleared = keychain_task([keychain] { clear_legacy_api_key(*keychain); });
  if (!cleared) return base::fail(cleared.error().message);

  if (email) save_email(*email);

  // An avatar kept from the earlier profile wins over the one passed in.
  fetch_and_save_profile_step(previous_avatar ? previous_avatar : avatar_url, session, auth_base, cancel);

  if (!email) {
    auto profile = read_owned_profile(session.uid);
    // Points into `profile`, which must therefore stay alive and unchanged until the e-mail is
    // saved. The old profile was cleared above, so an address found here does not come from it.
    const Json* stored_email = nullptr;
    if (profile) {
      auto it = profile->find("email");
      if (it != profile->end() && it->is_string()) stored_email = &*it;
    }
    if (stored_email)
      save_email(stored_email->get_ref<const std::string&>());
    else
      clear_email();
  }
  return {};
}

void revoke_legacy_api_key_everywhere(const Context& ctx, std::string_view legacy_key) {
  auto options = peer_client_options(ctx);
  // Puts back the library's default connect time-out, which peer_client_options had set to zero.
  options.connect_timeout = net::ClientOptions{}.connect_timeout;
  options.timeout = std::chrono::seconds(5);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return;
  const std::string* hosts[] = {&ctx.endpoints->auth_base, &ctx.endpoints->dev_auth_base};
  for (const std::string* host : hosts) {
    // The key is a bearer credential: it only ever travels over TLS.
    if (!host->starts_with("https://")) {
      // An empty host is skipped without a warning; only a configured one without https is logged.
      if (!host->empty()) qova::log::warn(kLog, "skipped revoking an old API key on a host without https");
      continue;
    }
    auto reply = client->send(net::Request::del(*host + "/profile/apiKey").bearer(legacy_key));
    if (reply)
      qova::log::info(kLog, "offered an old API key for revocation (status {})", reply->status);
    else
      qova::log::info(kLog, "could not offer an old API key for revocation: {}", net::kind_name(reply.error().kind));
  }
}

}  // namespace qova_desktop_app_lib::auth
