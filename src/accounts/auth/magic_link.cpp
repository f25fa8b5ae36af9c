/*
 * Requests a sign-in link by e-mail and later trades the link's token for a session. Both calls
 * post JSON to the auth host and turn a refused status into one sentence for the user. A
 * successful verification is handed to finish_sign_in, which the code sign-in shares, along with
 * the origin that answered.
 */
#include "src/accounts/auth/magic_link.h"

#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/otp_sign_in.h"
#include "src/accounts/oauth/friendly.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace rt = qova::rt;

namespace {

// "/emailAddresses/0/address" when it is a string.
std::optional<std::string> reply_email(const AuthJson& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto list = reply.find("emailAddresses");
  // The empty test guards front(), which is undefined on an empty array. Only the first address is
  // considered.
  if (list == reply.end() || !list->is_array() || list->empty()) return std::nullopt;
  return string_member(list->front(), "address");
}

}  // namespace

Result<void> auth_request_magic_link(std::string_view email, std::string_view source, bool dev,
                                     const rt::CancelToken& cancel) {
  AuthJson body = AuthJson::object();
  body["email"] = std::string(email);
  body["source"] = std::string(source);
  auto client = QOVA_TRY(http_client());
  auto reply = QOVA_TRY(post_to_auth_host(client, QOVA_TRY(auth_host(dev)), "/auth/magic-link", body, cancel));
  if (reply.ok()) return {};
  const std::uint16_t status = status_of(reply);
  // A 403 may mean that the account has to use single sign-on, which gets its own sentence. The
  // reply body decides; an unreadable one is passed on as JSON null.
  if (status == 403) {
    auto json = read_reply_json(reply.body);
    if (is_sso_required(status, json ? *json : AuthJson(nullptr))) return base::fail(kSsoRequiredSentence);
    return base::fail(kLinkNotSentSentence);
  }
  return base::fail(oauth::friendly(status, kLinkNotSentSentence));
}

Result<AuthResult> auth_magic_link(std::string_view token, std::string_view firebase_api_key, bool dev,
                                   const rt::CancelToken& cancel) {
  AuthJson body = AuthJson::object();
  body["token"] = std::string(token);
  auto client = QOVA_TRY(http_client());
  // Kept in a variable because the verification and finish_sign_in must use the same host.
  const std::string origin = QOVA_TRY(auth_host(dev));
  auto reply = QOVA_TRY(post_to_auth_host(client, origin, "/auth/magic-link/verify", body, cancel));
  if (!reply.ok()) {
    const std::uint16_t status = status_of(reply);
    // Only 400 and 410 blame the link: 410 passes kBadLinkSentence to friendly, while 404 passes
    // the general kSignInFailed.
    const bool bad_link = status == 400 || status == 410;
    return base::fail(oauth::friendly(status, bad_link ? kBadLinkSentence : kSignInFailed));
  }
  auto json = read_reply_json(reply.body);
  if (!json) return base::fail(kUnreadableReplySentence);
  return finish_sign_in(client, *json, firebase_api_key, origin, reply_email(*json), cancel);
}

}  // namespace qova_desktop_app_lib::auth
