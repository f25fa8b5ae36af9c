/*
 * Upgrades a stored session that lacks the session id claim to one the auth host has registered.
 * The work runs in two phases: request_registration does the network part without the session lock
 * and only returns a candidate, then auth_register_session takes the lock, checks that the stored
 * session is still the one it started from, and swaps the candidate in. Registration is best
 * effort, so a failure before the keychain steps reports success and leaves the old session in
 * place.
 */
#include "src/accounts/auth/register_session.h"

#include "platform/base/log.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/keychain_task.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_store.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;
namespace rt = qova::rt;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::auth";

// Only the claim's presence counts, not its value. The same test decides whether registration is
// needed and whether the new session is acceptable.
bool registered(const NativeSession& session) {
  return string_claim_from_id_token(session.id_token, kSessionIdClaim).has_value();
}

// The session the auth host registered for `old`, or none for any network,
// server or Firebase failure.
std::optional<NativeSession> request_registration(const NativeSession& old, bool dev, const rt::CancelToken& cancel) {
  auto ctx = context();
  if (!ctx) return std::nullopt;
  const std::string origin = ctx->endpoints->auth(dev);
  if (!is_https_origin(origin)) {
    qova::log::warn(kLog, "the auth host is not set to an https origin; the session was not registered");
    return std::nullopt;
  }
  auto options = peer_client_options(*ctx);
  // Set before the client is created, and it covers the Firebase exchange too, because that call
  // reuses this client.
  options.timeout = kRegisterTimeout;
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return std::nullopt;

  auto request = net::Request::post(origin + "/auth/sessions/register")
                     .bearer(old.id_token)
                     .header(std::string(kQovaClientHeader), qova_client_header_value());
  auto reply = client->send(std::move(request), cancel);
  if (!reply) {
    qova::log::info(kLog, "session registration got no answer: {}", net::kind_name(reply.error().kind));
    return std::nullopt;
  }
  if (!reply->ok()) {
    qova::log::info(kLog, "session registration answered {}", reply->status);
    return std::nullopt;
  }
  auto json = read_reply_json(reply->body);
  if (!json) return std::nullopt;
  auto token = string_member(*json, "token");
  if (!token) return std::nullopt;

  auto fresh = firebase_sign_in_with_custom_token(*client, old.firebase_api_key, *token, cancel);
  if (!fresh) {
    qova::log::info(kLog, "the registered session could not be exchanged with Firebase");
    return std::nullopt;
  }
  // Only a session of the same user that really is registered replaces the
  // stored one.
  if (fresh->uid != old.uid || !registered(*fresh)) {
    qova::log::warn(kLog, "the auth host registered a session that is not this user's registered session");
    return std::nullopt;
  }
  return std::move(*fresh);
}

}  // namespace

Result<void> auth_register_session(bool dev, const rt::CancelToken& cancel) {
  auto old = current_session(cancel);
  if (!old) return {};
  // Makes repeated calls cheap: once a registered session is stored, later calls stop here without
  // a request.
  if (registered(*old)) return {};
  auto fresh = request_registration(*old, dev, cancel);
  if (!fresh) return {};

  // Locked only now, so slow network calls do not hold up other users of the session. The price is
  // that the stored session may have changed meanwhile and has to be read again.
  auto held = lock_session(cancel);
  if (!held) return {};
  auto keychain = context_of(held->state()).keychain;
  auto stored = QOVA_TRY(QOVA_TRY(keychain_task([keychain] { return read_native_session(*keychain); })));
  // A sign-out or another sign-in came in between: that one stays.
  if (!stored || stored->refresh_token != old->refresh_token) return {};
  // The keychain is written before the cache. If the save fails, the function returns here and
  // memory still matches what is stored. The outer QOVA_TRY covers running the task, the inner one
  // the save itself.
  QOVA_TRY(QOVA_TRY(keychain_task([keychain, s = *fresh] { return save_native_session(*keychain, s); })));
  held->state().cache(std::move(*fresh));
  return {};
}

}  // namespace qova_desktop_app_lib::auth
