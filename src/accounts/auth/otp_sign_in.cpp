/*
 * Requests a one-time code and later trades it for a stored session, in two separate calls that
 * share nothing but the destination their caller passes again. Both build that destination with
 * otp_destination and post it through post_to_auth_host, which turns a missing answer into an
 * error but hands refusals back for the caller to word. After a good verify reply, control runs
 * through finish_sign_in: token from the reply, session from Firebase, then the store. Each step
 * returns early on failure, so the store is reached only with a complete session.
 */
#include "src/accounts/auth/otp_sign_in.h"

#include "platform/base/ascii.h"
#include "platform/base/log.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/oauth/friendly.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;
namespace rt = qova::rt;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::auth";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An error reply's body as JSON; an unreadable one counts as null.
AuthJson error_body(const net::Response& reply) {
  auto json = read_reply_json(reply.body);
  return json ? std::move(*json) : AuthJson(nullptr);
}

}  // namespace

AuthJson otp_destination(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp) {
  AuthJson out = AuthJson::object();
  if (whatsapp && !whatsapp->empty()) {
    out["whatsapp"] = *whatsapp;
    out["type"] = "whatsapp";
    return out;
  }
  out["email"] = email.value_or("");
  out["type"] = "email";
  return out;
}

bool is_sso_required(std::uint16_t status, const AuthJson& body) {
  if (status != 403) return false;
  if (string_member(body, "code") == "SSO_REQUIRED") return true;
  auto message = string_member(body, "message");
  if (!message) return false;
  std::string_view rest = *message;
  // Takes one word per round: skip the separators, measure the run of letters and digits, compare
  // it whole. For "Use SSO-only" the words are "Use", then "SSO", which matches; "SSOs" is
  // measured as four characters and does not.
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && !is_ascii_alnum(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && is_ascii_alnum(rest[end])) ++end;
    if (rest.substr(start, end - start) == "SSO") return true;
    // Drops at least one character each round, since a non-empty rest has either a separator to
    // skip or a word to measure. That is what ends the loop, also for text that ends in
    // punctuation.
    rest.remove_prefix(end);
  }
  return false;
}

std::string whatsapp_send_error(std::uint16_t status, std::string_view message) {
  // The message is lowered before the search, so "Region not supported" matches too. The status
  // must also be 400: the same text under another status gets the general sentence.
  if (status == 400 && qova::base::ascii_lower(message).find("region") != std::string::npos)
    return std::string(kWhatsappRegionSentence);
  if (status == 403) return std::string(kSsoRequiredSentence);
  return std::string(kWhatsappCodeNotSentSentence);
}

std::optional<std::string> sign_in_token(const AuthJson& reply) {
  // Presence decides here, not content: an empty "signInToken" is returned and "token" is not
  // looked at. finish_sign_in then turns the empty string down.
  if (auto token = string_member(reply, "signInToken")) return token;
  if (auto token = string_member(reply, "token")) return token;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end()) return string_member(*data, "signInToken");
  }
  return std::nullopt;
}

Result<net::Response> post_to_auth_host(const net::HttpClient& client, std::string_view origin, std::string_view path,
                                        const AuthJson& body, const rt::CancelToken& cancel) {
  // Checked before anything is sent, because the body carries the user's address or number and, on
  // verify, the code as well.
  if (!is_https_origin(origin)) {
    qova::log::warn(kLog, "the auth host is not set to an https origin; nothing was sent to {}", path);
    return base::fail(kUnreachableSentence);
  }
  auto reply = client.send(net::Request::post(std::string(origin) + std::string(path), net::json_body(body)), cancel);
  if (!reply) {
    qova::log::info(kLog, "auth host request {} got no answer: {}", path, net::kind_name(reply.error().kind));
    return base::fail(kUnreachableSentence);
  }
  if (!reply->ok()) qova::log::info(kLog, "auth host request {} answered {}", path, reply->status);
  // A refusal such as 403 is returned as a value, not as an error, so callers must test ok()
  // before they treat the body as a success.
  return std::move(*reply);
}

Result<void> auth_send_otp(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp,
                           bool dev, const rt::CancelToken& cancel) {
  const AuthJson destination = otp_destination(email, whatsapp);
  auto client = QOVA_TRY(http_client());
  auto reply = QOVA_TRY(post_to_auth_host(client, QOVA_TRY(auth_host(dev)), "/otp", destination, cancel));
  if (reply.ok()) return {};
  const std::uint16_t status = status_of(reply);
  // Any 403 for WhatsApp means single sign-on to whatsapp_send_error, while the e-mail path below
  // needs the body to say so. The body is parsed only for a 400, the one status whose message
  // changes the sentence.
  if (destination["type"] == "whatsapp") {
    std::string message;
    if (status == 400) message = string_member(error_body(reply), "message").value_or("");
    return base::fail(oauth::friendly(status, whatsapp_send_error(status, message)));
  }
  // A 403 is kept away from oauth::friendly so that its body can choose between the single sign-on
  // sentence and the code-not-sent sentence.
  if (status != 403) return base::fail(oauth::friendly(status, kEmailCodeNotSentSentence));
  if (is_sso_required(status, error_body(reply))) return base::fail(kSsoRequiredSentence);
  return base::fail(kEmailCodeNotSentSentence);
}

Result<AuthResult> finish_sign_in(const net::HttpClient& client, const AuthJson& reply,
                                  std::string_view firebase_api_key, std::string_view auth_origin,
                                  std::optional<std::string> email, const rt::CancelToken& cancel) {
  // An empty token is as good as none: Firebase is not asked about it.
  auto token = sign_in_token(reply);
  if (!token || token->empty()) return base::fail(kNoTokenSentence);
  auto session = QOVA_TRY(firebase_sign_in_with_custom_token(client, firebase_api_key, *token, cancel));
  AuthResult result = AuthResult::from(session);
  // A failed store fails the whole sign-in, even though Firebase has already issued the session;
  // the result built above is then dropped.
  QOVA_TRY(persist_session(session, auth_origin, std::move(email), std::nullopt, cancel));
  return result;
}

Result<AuthResult> auth_login(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp,
                              std::string_view otp, std::string_view firebase_api_key, bool dev,
                              const rt::CancelToken& cancel) {
  AuthJson body = otp_destination(email, whatsapp);
  const bool by_whatsapp = body["type"] == "whatsapp";
  body["pin"] = std::string(otp);
  auto client = QOVA_TRY(http_client());
  // Kept in a variable because it is used twice: for the verify request and, through
  // finish_sign_in, for persist_session. Both must name the same host.
  const std::string origin = QOVA_TRY(auth_host(dev));
  auto reply = QOVA_TRY(post_to_auth_host(client, origin, "/otp/verify", body, cancel));
  if (!reply.ok()) {
    const std::uint16_t status = status_of(reply);
    const bool wrong_code = status == 400 || status == 401;
    return base::fail(oauth::friendly(status, wrong_code ? kWrongCodeSentence : kSignInFailed));
  }
  auto json = read_reply_json(reply.body);
  if (!json) return base::fail(kUnreadableReplySentence);
  // With WhatsApp the e-mail is withheld even if the caller passed one, since the code did not
  // prove that address.
  return finish_sign_in(client, *json, firebase_api_key, origin, by_whatsapp ? std::nullopt : email, cancel);
}

}  // namespace qova_desktop_app_lib::auth
