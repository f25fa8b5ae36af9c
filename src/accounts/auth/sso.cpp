/*
 * Takes a user from a work e-mail address to a stored session by way of the company's sign-in
 * page, and can tell beforehand whether a domain offers that. The address is reduced to its
 * domain, which goes to the browser together with a loopback port and a random state. The code
 * that comes back is traded for a token at the auth host, and Firebase turns the token into a
 * session. Each step feeds the next and the first failure ends the flow, so nothing is stored
 * before the last exchange has succeeded.
 */
#include "src/accounts/auth/sso.h"

#include <fmt/format.h>

#include "platform/base/white_space.h"
#include "platform/net/url.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/browser_flow.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/loopback_server.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/oauth/friendly.h"
#include "src/accounts/oauth/pkce.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;

std::optional<std::string> sso_domain_of(std::string_view email) {
  const std::string_view trimmed = qova::base::trim_unicode_white_space(email);
  const auto at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain(trimmed.substr(at + 1));
  if (domain.empty() || at == 0) return std::nullopt;
  bool has_dot = false;
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Bytes outside ASCII fail these ranges, so an internationalised domain passes only in its
    // "xn--" form.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    has_dot = has_dot || c == '.';
  }
  if (!has_dot) return std::nullopt;
  return domain;
}

Result<std::string> sso_bridge_url(bool dev, std::string_view domain, std::uint16_t port, std::string_view state) {
  return fmt::format("{}/sso/desktop?domain={}&port={}&state={}", QOVA_TRY(context()).endpoints->admin(dev),
                     net::percent_encode_component(domain), port, net::percent_encode_component(state));
}

Result<bool> sso_discover(std::string_view email, bool dev) {
  auto domain = sso_domain_of(email);
  if (!domain) return false;
  auto client = QOVA_TRY(http_client());
  const std::string origin = QOVA_TRY(auth_host(dev));
  if (!is_https_origin(origin)) return base::fail(kUnreachableSentence);
  auto reply = client.send(
      net::Request::get(fmt::format("{}/sso/discover?domain={}", origin, net::percent_encode_component(*domain))));
  if (!reply) return base::fail(kUnreachableSentence);
  // An answer has arrived by now, so a refusal, unreadable JSON or a missing member all mean "no
  // SSO" rather than an error.
  if (!reply->ok()) return false;
  auto json = read_reply_json(reply->body);
  if (!json || !json->is_object()) return false;
  auto sso = json->find("sso");
  // The value is fetched only once it is known to exist and to be a boolean, so {"sso": "true"}
  // and {"sso": 1} both give false.
  return sso != json->end() && sso->is_boolean() && sso->get<bool>();
}

Result<std::string> exchange_admin_handoff(const net::HttpClient& client, bool dev, std::string_view code) {
  const std::string origin = QOVA_TRY(auth_host(dev));
  // The code can be exchanged for a sign-in token, so it is not sent to an origin without https.
  if (!is_https_origin(origin)) return base::fail(kUnreachableSentence);
  Json body = Json::object();
  body["code"] = std::string(code);
  body["audience"] = "admin";
  auto request = net::Request::post(origin + "/auth/handoff/exchange", net::json_body(body))
                     .header(std::string(kQovaClientHeader), qova_client_header_value());
  auto reply = client.send(std::move(request));
  if (!reply) return base::fail(kUnreachableSentence);
  if (!reply->ok()) return base::fail(oauth::friendly(status_of(*reply), kSsoHandoffExpired));
  auto json = read_reply_json(reply->body);
  if (!json) return base::fail("Sign-in failed \u2014 unexpected response from Qova.");
  auto token = string_member(*json, "token");
  if (!token) return base::fail("Sign-in failed \u2014 Qova didn't return a token.");
  return *token;
}

Result<AuthResult> sso_sign_in(std::string_view email, std::string_view firebase_api_key, bool dev,
                               const std::optional<std::string>& attempt_id) {
  auto domain = sso_domain_of(email);
  if (!domain) return base::fail(kSsoNeedsWorkEmail);

  // Bound before the browser opens, because the URL must carry the port and the redirect needs a
  // listener waiting for it.
  auto listener = QOVA_TRY(LoopbackListener::bind());
  auto port = QOVA_TRY(listener.port());

  auto cancel = register_attempt_cancel(attempt_id);  // its slot is released when the flow ends

  // The same random value goes into the URL and to wait_for_callback, which ties the redirect to
  // this flow.
  auto state = QOVA_TRY(oauth::random_url_token());
  QOVA_TRY(open_in_browser(QOVA_TRY(sso_bridge_url(dev, *domain, port, state))));

  auto code = QOVA_TRY(wait_for_callback(std::move(listener), std::move(cancel.receiver),
                                         QOVA_TRY(browser_sign_in_hooks()).callback_limit, state));

  auto client = QOVA_TRY(http_client());
  auto token = QOVA_TRY(exchange_admin_handoff(client, dev, code));
  auto session = QOVA_TRY(firebase_sign_in_with_custom_token(client, firebase_api_key, token));
  // Storing comes before the answer, so a failure here fails the command and the caller is not
  // told of a session that was not kept.
  QOVA_TRY(persist_session(session, QOVA_TRY(auth_host(dev)), std::nullopt, std::nullopt));
  // The session is already stored, so missing hooks only skip the focus and do not undo the
  // sign-in.
  if (auto hooks = browser_sign_in_hooks()) hooks->focus_main_window();
  return AuthResult::from(session);
}

}  // namespace qova_desktop_app_lib::auth
