/*
 * Signs a user in with a Google account by chaining steps, each fed by the one before. The browser
 * round yields an authorization code with its verifier and redirect URI, the code exchange turns
 * these into a Google ID token, and Firebase turns that into a session with an optional address
 * and picture. The session is stored before the main window is focused and the result returned, so
 * success implies that the store succeeded. Endpoints come from the context, and nothing is kept
 * here between calls.
 */
#include "src/accounts/auth/google_sign_in.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/base/utf8.h"
#include "platform/net/url.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/browser_flow.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/loopback_server.h"
#include "src/accounts/oauth/pkce.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;

namespace {

// A URL that doesn't parse, or parses without a host, is refused just like one of another scheme.
bool is_https_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

// An empty string becomes none, so persist_session gets either a value with content or nothing.
std::optional<std::string> non_empty_string_member(const Json& reply, std::string_view key) {
  auto v = string_member(reply, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// The endpoint must not carry a query of its own, since "?" is appended as is. The challenge goes
// in unescaped because a PKCE challenge consists of URL-safe characters; the scope holds spaces
// and has to be escaped.
std::string google_authorization_url(std::string_view auth_endpoint, std::string_view client_id,
                                     std::string_view redirect_uri, std::string_view challenge,
                                     std::string_view state) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method={}"
      "&access_type=offline&prompt=select_account&state={}",
      auth_endpoint, net::percent_encode_component(client_id), net::percent_encode_component(redirect_uri),
      net::percent_encode_component(kOAuthScope), challenge, oauth::kPkceMethod, net::percent_encode_component(state));
}

// The redirect URI must be the one the authorization request carried, and the verifier the one its
// challenge was made from. OAuth has the token endpoint check both, so a mismatch fails the
// exchange.
Result<std::string> exchange_google_code(const net::HttpClient& client, std::string_view client_id,
                                         std::string_view code, std::string_view verifier,
                                         std::string_view redirect_uri) {
  auto ctx = QOVA_TRY(context());
  auto body = net::form_body({{"client_id", std::string(client_id)},
                              {"client_secret", ctx.endpoints->google_client_secret},
                              {"code", std::string(code)},
                              {"code_verifier", std::string(verifier)},
                              {"grant_type", "authorization_code"},
                              {"redirect_uri", std::string(redirect_uri)}});
  auto reply = client.send(net::Request::post(ctx.endpoints->google_token_url, std::move(body)));
  if (!reply) {
    // The detail names the host, never the form (which carries the secret
    // and the code).
    const std::string diagnostic = fmt::format("{}: {}", net::kind_name(reply.error().kind), reply.error().detail);
    std::fprintf(stderr, "[auth] google token exchange transport error: %s\n", diagnostic.c_str());
    // Hooks are optional here: without them the diagnostic goes to stderr alone. The user's
    // sentence below leaves out the error kind.
    if (auto hooks = browser_sign_in_hooks())
      hooks->report_error(fmt::format("google token exchange transport error: {}", diagnostic));
    return base::fail(
        fmt::format("Couldn't reach Google ({}). Check your connection and try again.", reply.error().detail));
  }
  if (!reply->ok())
    return base::fail(fmt::format("Google token exchange failed: {}", qova::base::to_valid_utf8(reply->body)));
  auto json = read_reply_json(reply->body);
  if (!json) return base::fail("Unexpected response from Google.");
  auto id_token = string_member(*json, "id_token");
  if (!id_token) return base::fail("Google didn't return an ID token.");
  return *id_token;
}

Result<IdpSignIn> firebase_sign_in_with_idp(const net::HttpClient& client, std::string_view firebase_api_key,
                                            std::string_view google_id_token) {
  const std::string url = QOVA_TRY(context()).endpoints->firebase_idp_url;
  // Like every Firebase call of this module, tokens travel only over HTTPS.
  if (!is_https_url(url)) return base::fail(kFirebaseNotConfigured);
  std::string target = url;
  // Keeps a query the configured URL already has: ".../idp" becomes ".../idp?key=K", while
  // ".../idp?a=1" becomes ".../idp?a=1&key=K".
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += "key=" + net::percent_encode_component(firebase_api_key);
  Json body = Json::object();
  // Firebase expects a form-encoded string inside the JSON body. The ID token needs no escaping,
  // as a JWT is made of base64url parts joined by dots.
  body["postBody"] = fmt::format("id_token={}&providerId=google.com", google_id_token);
  body["requestUri"] = "http://localhost";
  body["returnIdpCredential"] = true;
  // Asks Firebase for an ID token and a refresh token, without which no session can be built from
  // the reply.
  body["returnSecureToken"] = true;
  auto reply = client.send(net::Request::post(std::move(target), net::json_body(body)));
  if (!reply) return base::fail("Couldn't reach Firebase. Check your connection and try again.");
  if (!reply->ok())
    return base::fail(fmt::format("Firebase sign-in failed: {}", qova::base::to_valid_utf8(reply->body)));
  auto json = read_reply_json(reply->body);
  if (!json) return base::fail(kUnexpectedFirebaseReply);
  auto session = QOVA_TRY(session_from_firebase_response(*json, firebase_api_key));
  // A missing address or picture doesn't fail the sign-in; only the session is required.
  return IdpSignIn{std::move(session), non_empty_string_member(*json, "email"),
                   non_empty_string_member(*json, "photoUrl")};
}

Result<AuthResult> google_sign_in(const GoogleConfig& config, bool dev, const std::optional<std::string>& attempt_id) {
  // Checked first, so an unconfigured build fails before a browser round starts.
  if (config.client_id.empty() || config.firebase_api_key.empty()) return base::fail(kGoogleNotConfigured);

  auto ctx = QOVA_TRY(context());
  auto round = QOVA_TRY(pkce_browser_round(attempt_id, [&](const std::string& redirect_uri,
                                                           const std::string& challenge, const std::string& state) {
    return google_authorization_url(ctx.endpoints->google_auth_url, config.client_id, redirect_uri, challenge, state);
  }));

  auto client = QOVA_TRY(http_client());
  auto id_token =
      QOVA_TRY(exchange_google_code(client, config.client_id, round.code, round.verifier, round.redirect_uri));
  auto signed_in = QOVA_TRY(firebase_sign_in_with_idp(client, config.firebase_api_key, id_token));

  // A failure here ends the sign-in with an error, and the window isn't brought forward.
  QOVA_TRY(persist_session(signed_in.session, QOVA_TRY(auth_host(dev)), signed_in.email, signed_in.avatar_url));
  if (auto hooks = browser_sign_in_hooks()) hooks->focus_main_window();
  return AuthResult::from(signed_in.session);
}

}  // namespace qova_desktop_app_lib::auth
