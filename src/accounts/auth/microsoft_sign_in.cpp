/*
 * Signs a user in with a Microsoft account through the browser. Unlike the Google flow, the
 * provider's ID token doesn't go to Firebase directly: the auth host takes it and returns a custom
 * token, which Firebase then exchanges for the session. Each step needs the result of the one
 * before, and the first failure ends the sign-in. The session is stored last, before the main
 * window is focused and the result returned.
 */
#include "src/accounts/auth/microsoft_sign_in.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/net/url.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/browser_flow.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/google_sign_in.h"
#include "src/accounts/auth/loopback_server.h"
#include "src/accounts/auth/otp_sign_in.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/oauth/friendly.h"
#include "src/accounts/oauth/pkce.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;

// response_mode=query puts the code and state into the redirect's query string, where the loopback
// server can read them; a browser doesn't send a URL fragment to the server. As in the Google URL,
// the challenge is inserted unescaped and the endpoint must have no query.
std::string microsoft_authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view challenge,
                                        std::string_view state) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&response_mode=query&scope={}&code_challenge={}"
      "&code_challenge_method={}&prompt=select_account&state={}",
      auth_endpoint, net::percent_encode_component(client_id), net::percent_encode_component(redirect_uri),
      net::percent_encode_component(kOAuthScope), challenge, oauth::kPkceMethod, net::percent_encode_component(state));
}

// No client secret is sent: the verifier alone ties this request to the browser round that
// obtained the code. It and the redirect URI must therefore come from that same round.
Result<std::string> exchange_microsoft_code(const net::HttpClient& client, std::string_view client_id,
                                            std::string_view code, std::string_view verifier,
                                            std::string_view redirect_uri) {
  auto body = net::form_body({{"client_id", std::string(client_id)},
                              {"code", std::string(code)},
                              {"code_verifier", std::string(verifier)},
                              {"grant_type", "authorization_code"},
                              {"redirect_uri", std::string(redirect_uri)},
                              {"scope", std::string(kOAuthScope)}});
  auto reply = client.send(net::Request::post(QOVA_TRY(context()).endpoints->microsoft_token_url, std::move(body)));
  if (!reply) return base::fail("Couldn't reach Microsoft. Check your connection and try again.");
  // A refusal's body is shown to the user, so bytes that aren't valid UTF-8 are replaced or
  // dropped first.
  if (!reply->ok())
    return base::fail(fmt::format("Microsoft token exchange failed: {}", base::to_valid_utf8(reply->body)));
  auto json = read_reply_json(reply->body);
  if (!json) return base::fail("Unexpected response from Microsoft.");
  // The token endpoint returns an ID token because kOAuthScope contains "openid"; a reply without
  // one is of no use to the next step.
  auto id_token = string_member(*json, "id_token");
  if (!id_token) return base::fail("Microsoft didn't return an ID token.");
  return *id_token;
}

// Trades a provider's ID token for a sign-in token from the auth host. The provider is a
// parameter, and `fallback` is the sentence handed to friendly for a refused status, so the caller
// can name the provider in it.
Result<std::string> oauth_sign_in_with_provider(const net::HttpClient& client, bool dev, std::string_view provider_id,
                                                std::string_view id_token, std::string_view fallback) {
  const std::string origin = QOVA_TRY(auth_host(dev));
  // Tested before the body is built, so the ID token never leaves over another scheme. The user
  // sees the same sentence as for a failed connection.
  if (!is_https_origin(origin)) return base::fail(kUnreachableSentence);
  Json body = Json::object();
  body["providerId"] = std::string(provider_id);
  body["idToken"] = std::string(id_token);
  auto reply = client.send(net::Request::post(origin + "/auth/oauth", net::json_body(body)));
  if (!reply) return base::fail(kUnreachableSentence);
  if (!reply->ok()) return base::fail(oauth::friendly(status_of(*reply), fallback));
  auto json = read_reply_json(reply->body);
  if (!json) return base::fail("Sign-in failed \u2014 unexpected response from Qova.");
  auto token = sign_in_token(*json);
  if (!token) return base::fail("Sign-in failed \u2014 Qova didn't return a token.");
  return *token;
}

Result<AuthResult> microsoft_sign_in(const MicrosoftConfig& config, bool dev,
                                     const std::optional<std::string>& attempt_id) {
  // Both values are needed, the client id for the browser round and the Firebase key only near the
  // end; testing them together spares the user a browser sign-in that couldn't finish.
  if (config.client_id.empty() || config.firebase_api_key.empty()) return base::fail(kMicrosoftNotConfigured);

  auto ctx = QOVA_TRY(context());
  // The round supplies the redirect URI, challenge and state to the callback, which only has to
  // place them in the provider's URL.
  auto round = QOVA_TRY(pkce_browser_round(
      attempt_id, [&](const std::string& redirect_uri, const std::string& challenge, const std::string& state) {
        return microsoft_authorization_url(ctx.endpoints->microsoft_auth_url, config.client_id, redirect_uri, challenge,
                                           state);
      }));

  auto client = QOVA_TRY(http_client());
  auto id_token =
      QOVA_TRY(exchange_microsoft_code(client, config.client_id, round.code, round.verifier, round.redirect_uri));
  auto token = QOVA_TRY(
      oauth_sign_in_with_provider(client, dev, "microsoft.com", id_token, "Microsoft sign-in failed. Try again."));
  // This token comes from the auth host; the Microsoft ID token isn't used past the previous step.
  auto session = QOVA_TRY(firebase_sign_in_with_custom_token(client, config.firebase_api_key, token));

  // The custom token exchange yields just a session, so there is no address or picture to pass on,
  // unlike in google_sign_in.
  QOVA_TRY(persist_session(session, QOVA_TRY(auth_host(dev)), std::nullopt, std::nullopt));
  // Focusing is optional: without hooks the sign-in still succeeds.
  if (auto hooks = browser_sign_in_hooks()) hooks->focus_main_window();
  return AuthResult::from(session);
}

}  // namespace qova_desktop_app_lib::auth
