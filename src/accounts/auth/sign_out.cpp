/*
 * Ends a sign-in in two halves. The local half runs under the session lock: it reads the stored
 * session, decides whether the request covers it, wipes the local copies and fills a Revocation
 * with a snapshot and the sign-in counter. That value then moves to a pool task, which stops the
 * bridge and tries to revoke the snapshot remotely. Tasks count themselves in the state's
 * Revocations, through which others wait for them or cancel them.
 */
#include "src/accounts/auth/sign_out.h"

#include <exception>
#include <mutex>

#include "platform/base/log.h"
#include "platform/rt/pool.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/identity_files.h"
#include "src/accounts/auth/keychain_task.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_store.h"
#include "src/browser_bridge/browser/bridge.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;
namespace rt = qova::rt;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::auth";

// The local half of a sign-out, under the session lock of `held`: what the
// revocation task is to revoke, or the keychain failure.
Result<Revocation> clear_local_sign_in(const SessionLockGuard& held, const std::optional<std::string>& uid,
                                       const std::optional<std::string>& api_key, bool dev, bool all) {
  auto& state = held.state();
  auto keychain = context_of(state).keychain;
  auto read = keychain_task([keychain] { return read_native_session(*keychain); });
  // Two results are nested here: the outer one tells whether the keychain task ran, the inner one
  // what read_native_session returned. auth_sign_out passes on either error without spawning a
  // revocation.
  if (!read || !*read) {
    clear_email();
    clear_profile();
    return std::unexpected(!read ? read.error() : read->error());
  }
  const std::optional<NativeSession>& stored = **read;

  Revocation revocation;
  revocation.dev = dev;
  revocation.all = all;
  if (should_clear_session(uid, api_key, stored)) {
    // The snapshot must be taken before the cache is emptied on the next line. The cached copy may
    // hold an ID token the keychain record lacks, which can spare the first attempt a refresh.
    if (stored) revocation.snapshot = cached_session_for_logout(state, *stored);
    state.cache(std::nullopt);
    clear_email();
    clear_profile();
    QOVA_TRY(keychain_task([keychain] {
      clear_native_session(*keychain);
      clear_legacy_api_key(*keychain);
    }));
  } else {
    // The snapshot stays empty on this path, so the task spawned later stops the bridge and
    // returns.
    qova::log::info(kLog, "sign-out named another session; the stored one stays");
  }
  // Read before the lock goes: any sign-in stored after this sign-out
  // moves the counter and ends the revocation.
  revocation.login_epoch = state.login_epoch();
  return revocation;
}

// The task keeps the state it counts itself in.
void spawn_revocation(std::shared_ptr<SessionState> state, Revocation revocation) {
  auto& r = state->revocations();
  rt::CancelToken cancel;
  {
    // The count goes up before the task is spawned, so a wait that starts right after sign-out
    // already sees it. The token is copied under the same mutex because cancel_pending_revocations
    // swaps it there.
    std::lock_guard lock(r.mutex);
    ++r.running;
    cancel = r.cancel;
  }
  rt::spawn([revocation = std::move(revocation), cancel, state] {
    // Exceptions end here so that the decrement below is still reached. Otherwise the count would
    // stay above zero and wait_for_revocations could only time out.
    try {
      revoke_with_retry(*state, revocation, cancel);
    } catch (const std::exception& e) {
      qova::log::error(kLog, "the session revocation stopped: {}", e.what());
      error_tracking::report_caught("session_revocation");
    } catch (...) {
      qova::log::error(kLog, "the session revocation stopped");
      error_tracking::report_caught("session_revocation");
    }
    auto& r = state->revocations();
    std::lock_guard lock(r.mutex);
    --r.running;
    r.idle.notify_all();
  });
}

}  // namespace

// One match is enough, even if the other argument names someone else. With a session of user "u1"
// stored, uid "u2" alone gives false, uid "u2" with a key that has the stored fingerprint gives
// true, and no uid with an empty key gives true.
bool should_clear_session(const std::optional<std::string>& uid, const std::optional<std::string>& api_key,
                          const std::optional<NativeSession>& stored) {
  if (!stored) return true;
  if (uid && *uid == stored->uid) return true;
  // An empty key counts as none: a record read from the keychain has no ID
  // token, and "" must not match it.
  const bool key_given = api_key && !api_key->empty();
  if (key_given) {
    if (*api_key == stored->id_token) return true;
    // A stored record normally has no ID token, so the fingerprint is what recognises its key. A
    // record without a fingerprint is not compared.
    if (!stored->id_token_fingerprint.empty() && id_token_fingerprint(*api_key) == stored->id_token_fingerprint)
      return true;
  }
  return !uid && !key_given;
}

NativeSession cached_session_for_logout(const SessionState& state, const NativeSession& stored) {
  auto cached = state.cached();
  if (cached && cached->refresh_token == stored.refresh_token) return *cached;
  return stored;
}

Result<net::Request> logout_request(std::string_view id_token, std::string_view auth_origin, bool all) {
  // A bearer token only ever travels over TLS.
  if (!is_https_origin(auth_origin)) return base::fail("The auth host is not set to an https address.");
  AuthJson body = AuthJson::object();
  body["scope"] = all ? "all" : "current";
  return net::Request::post(std::string(auth_origin) + "/auth/session/logout", net::json_body(body))
      .bearer(id_token)
      .header(std::string(kQovaClientHeader), qova_client_header_value());
}

// The bridge's stop service arrives with the browser bridge; until then there is nothing to stop.
void stop_bridge() { browser::stop_bridge(); }

void revoke_with_retry(const SessionState& state, Revocation revocation, const rt::CancelToken& cancel) {
  // The context is fetched once, so a later set_context does not change the endpoints, clock or
  // delays of a run under way.
  const Context ctx = context_of(state);
  ctx.stop_bridge();
  if (!revocation.snapshot) return;

  auto refresh_client = http_client(ctx);
  if (!refresh_client) return;
  auto options = peer_client_options(ctx);
  options.timeout = kRevokeRequestTimeout;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return;

  NativeSession snapshot = std::move(*revocation.snapshot);
  for (const auto delay : ctx.revoke_delays) {
    // A false return from the sleep ends the task. The separate check below also covers the
    // attempt with a zero delay, which does not sleep.
    if (delay.count() > 0 && !cancel.sleep_for(delay)) return;
    if (cancel.cancelled()) return;
    // Compared after each wait, since a sign-in may be stored during it: a sign-out that noted 3
    // stops once the counter reads 4.
    if (state.login_epoch() != revocation.login_epoch) {
      qova::log::info(kLog, "a new sign-in was stored; the earlier session is no longer revoked");
      return;
    }
    // With the clock at 1000, a token that expires at 1300 is refreshed, while one that expires at
    // 1301 is used as it is.
    if (snapshot.id_token.empty() || snapshot.expires_at <= ctx.clock() + kLogoutTokenSlackSeconds) {
      auto refreshed =
          refresh_native_session_at(*refresh_client, snapshot, ctx.endpoints->firebase_secure_token_url, cancel);
      if (!refreshed) {
        // Only a refusal is final. Other refresh failures use up this attempt and move on to the
        // next delay.
        if (session_error_kind(refreshed.error()) == SessionErrorKind::Expired) {
          qova::log::info(kLog, "Firebase refused the signed-out session; there is nothing left to revoke");
          return;
        }
        continue;
      }
      // Kept for the following attempts, which can then reuse the new ID token instead of
      // refreshing again.
      snapshot = std::move(*refreshed);
    }
    auto request = logout_request(snapshot.id_token, ctx.endpoints->auth(revocation.dev), revocation.all);
    // Building the request fails only on the origin, which is the same for each attempt, so
    // another try would not help.
    if (!request) {
      qova::log::warn(kLog, "the session was not revoked: {}", request.error().message);
      return;
    }
    auto reply = client->send(std::move(*request), cancel);
    if (!reply) {
      qova::log::info(kLog, "the session revocation got no answer: {}", net::kind_name(reply.error().kind));
      continue;
    }
    qova::log::info(kLog, "the session revocation answered {}", reply->status);
    // A 401 ends the task just as a 200 does, while a 503 goes on to the next delay. When the
    // delays run out, the task ends without a further message.
    if (reply->status <= 499) return;
  }
}

Result<void> auth_sign_out(const std::optional<std::string>& uid, const std::optional<std::string>& api_key, bool dev,
                           bool all) {
  auto state = QOVA_TRY(session_state());
  Revocation revocation;
  {
    // The guard lives only in this block, so the session lock is free again before the revocation
    // is spawned.
    auto held = QOVA_TRY(lock_session(state, rt::CancelToken::never()));
    revocation = QOVA_TRY(clear_local_sign_in(held, uid, api_key, dev, all));
  }
  spawn_revocation(std::move(state), std::move(revocation));
  return {};
}

Result<void> auth_abort_login(std::string_view uid) {
  auto held = QOVA_TRY(lock_session());
  auto& state = held.state();
  auto keychain = context_of(state).keychain;
  auto read = QOVA_TRY(QOVA_TRY(keychain_task([keychain] { return read_native_session(*keychain); })));
  const std::optional<NativeSession>& stored = read;
  // Nothing stored, or another user's session, counts as success: there is nothing of this user to
  // discard.
  if (!stored || stored->uid != uid) return {};
  // The keychain goes first here: if this task cannot run, the early return leaves the cache and
  // both files as they were.
  QOVA_TRY(keychain_task([keychain] {
    clear_native_session(*keychain);
    clear_legacy_api_key(*keychain);
  }));
  state.cache(std::nullopt);
  clear_email();
  clear_profile();
  return {};
}

std::size_t revocations_running(SessionState& state) {
  auto& r = state.revocations();
  std::lock_guard lock(r.mutex);
  return r.running;
}

bool wait_for_revocations(SessionState& state, std::chrono::milliseconds timeout) {
  auto& r = state.revocations();
  std::unique_lock lock(r.mutex);
  // The predicate is tested before waiting and after each wake-up, so an idle state returns true
  // at once and a spurious wake-up does not end the wait.
  return r.idle.wait_for(lock, timeout, [&] { return r.running == 0; });
}

void cancel_pending_revocations(SessionState& state) {
  rt::CancelToken previous;
  {
    auto& r = state.revocations();
    std::lock_guard lock(r.mutex);
    previous = r.cancel;
    // A fresh token takes the old one's place, so later sign-outs do not start out cancelled. The
    // old one is cancelled after the mutex is released, because the tasks it wakes need that mutex
    // to count themselves out.
    r.cancel = rt::CancelToken();
  }
  previous.cancel();
}

}  // namespace qova_desktop_app_lib::auth
