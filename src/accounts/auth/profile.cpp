/*
 * Asks the auth host for the user's profile and reads two things from the one answer: a verdict on
 * the session, taken from the status, and a fresh cache entry, taken from the body.
 * fetch_and_save_profile does both, and merge_and_save fills in the avatar and owner before
 * saving. verify_session passes the verdict on and ignores the cached profile; refresh_profile
 * does the opposite, dropping the verdict and answering from the cache.
 */
#include "src/accounts/auth/profile.h"

#include "platform/base/ascii.h"
#include "platform/base/log.h"
#include "src/accounts/auth/identity_files.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_error.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;
namespace rt = qova::rt;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::auth";

bool has_own_avatar(const AuthJson& profile) {
  auto avatar = string_member(profile, "avatarUrl");
  return avatar && !avatar->empty();
}

void merge_and_save(AuthJson profile, const std::optional<std::string>& avatar_fallback, std::string_view uid) {
  if (!has_own_avatar(profile)) {
    std::optional<std::string> avatar;
    // The cached profile must be read before save_profile replaces it. If the reply has no avatar,
    // the cache has "A" and the fallback is "B", then "A" is kept.
    if (auto previous = read_owned_profile(uid)) avatar = string_member(*previous, "avatarUrl");
    if (!avatar) avatar = avatar_fallback;
    if (avatar && profile.is_object()) profile["avatarUrl"] = *avatar;
  }
  // Set last and unconditionally, so an "ownerUid" in the reply cannot override the user the fetch
  // was made for. JSON that is not an object is saved unchanged.
  if (profile.is_object()) profile["ownerUid"] = std::string(uid);
  save_profile(profile);
}

}  // namespace

std::string_view verdict_name(SessionVerdict verdict) {
  switch (verdict) {
    case SessionVerdict::Valid: return "valid";
    case SessionVerdict::Invalid: return "invalid";
    case SessionVerdict::Offline: return "offline";
  }
  return "offline";
}

SessionVerdict verdict_for_status(bool received, std::uint16_t status, std::string_view body, std::string_view bearer) {
  if (!received) return SessionVerdict::Offline;
  if (status >= 200 && status <= 299) return SessionVerdict::Valid;
  if (status == 401) return SessionVerdict::Invalid;
  // A 404 alone proves little: "User Not Found" gives Invalid for a bearer starting with "api_",
  // but the same reply gives Offline for any other bearer.
  if (status == 404 && bearer.starts_with("api_")) {
    auto json = read_reply_json(body);
    if (json) {
      auto message = string_member(*json, "message");
      if (message && qova::base::ascii_lower(*message).find("not found") != std::string::npos)
        return SessionVerdict::Invalid;
    }
  }
  return SessionVerdict::Offline;
}

SessionVerdict fetch_and_save_profile(const std::optional<std::string>& avatar_fallback, std::string_view bearer,
                                      std::string_view auth_origin, std::string_view uid,
                                      const rt::CancelToken& cancel) {
  // The bearer token never travels without TLS.
  if (!is_https_origin(auth_origin)) {
    qova::log::warn(kLog, "the auth host is not set to an https origin; the profile was not fetched");
    return SessionVerdict::Offline;
  }
  auto client = http_client();
  if (!client) return SessionVerdict::Offline;
  auto reply = client->send(net::Request::get(std::string(auth_origin) + "/profile").bearer(bearer), cancel);
  if (!reply) {
    qova::log::info(kLog, "the profile request got no answer: {}", net::kind_name(reply.error().kind));
    return SessionVerdict::Offline;
  }
  const std::uint16_t status = status_of(*reply);
  if (reply->ok()) {
    // The verdict does not depend on the body: a 2xx reply that is not JSON still shows that the
    // host accepted the bearer.
    if (auto profile = read_reply_json(reply->body))
      merge_and_save(std::move(*profile), avatar_fallback, uid);
    else
      qova::log::info(kLog, "the profile reply is not JSON; the cached profile stays");
    return SessionVerdict::Valid;
  }
  qova::log::info(kLog, "the profile request answered {}", reply->status);
  if (status == 404) return verdict_for_status(true, status, reply->body, bearer);
  return verdict_for_status(true, status, "", bearer);
}

Result<SessionVerdict> verify_session(bool dev, const rt::CancelToken& cancel) {
  auto session = current_session(cancel);
  if (!session) {
    switch (session_error_kind(session.error())) {
      case SessionErrorKind::NotSignedIn: return base::fail(kNotSignedInSentence);
      case SessionErrorKind::Expired: return SessionVerdict::Invalid;
      // Trouble reaching or reading the session is not proof that it ended, so both kinds answer
      // Offline instead of telling the user to sign in again.
      case SessionErrorKind::Offline:
      case SessionErrorKind::Other: break;
    }
    return SessionVerdict::Offline;
  }
  return fetch_and_save_profile(std::nullopt, session->id_token, QOVA_TRY(auth_host(dev)), session->uid, cancel);
}

Result<AuthJson> refresh_profile(bool dev, const rt::CancelToken& cancel) {
  auto identity = QOVA_TRY(stored_release_identity(cancel));
  (void)fetch_and_save_profile(std::nullopt, identity.id_token, QOVA_TRY(auth_host(dev)), identity.uid, cancel);
  auto profile = read_owned_profile(identity.uid);
  if (!profile) return base::fail(kProfileFetchFailed);
  return std::move(*profile);
}

}  // namespace qova_desktop_app_lib::auth
