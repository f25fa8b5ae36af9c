/*
 * Starts a sign-in with Apple by posting to the auth host for a state value, building the
 * authorization URL around it and handing that URL to the browser opener. The state request and
 * the callback use the same origin, so the state returns to the host that issued it. A failure at
 * any step returns before the browser is opened.
 */
#include "src/accounts/auth/apple_sign_in.h"

#include <fmt/format.h>

#include "platform/net/url.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/browser_flow.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/oauth/friendly.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace net = qova::net;

std::string apple_authorization_url(std::string_view auth_endpoint, std::string_view services_id,
                                    std::string_view redirect_uri, std::string_view state) {
  // Apple requires form_post when a name or email scope is asked for. Encoding turns the scope
  // "name email" into name%20email; the endpoint goes in unchanged and must not carry a query of
  // its own.
  return fmt::format("{}?client_id={}&redirect_uri={}&response_type=code&response_mode=form_post&scope={}&state={}",
                     auth_endpoint, net::percent_encode_component(services_id),
                     net::percent_encode_component(redirect_uri), net::percent_encode_component(kAppleScope),
                     net::percent_encode_component(state));
}

base::Result<void> apple_sign_in(const AppleConfig& config, bool dev) {
  if (config.services_id.empty()) return base::fail(kAppleNotConfigured);
  const std::string origin = QOVA_TRY(auth_host(dev));
  auto client = QOVA_TRY(http_client());
  // Checked before the post, so an unset or plain http origin gives the same sentence as a failed
  // connection.
  if (!is_https_origin(origin)) return base::fail(kUnreachableSentence);
  auto reply = client.send(net::Request::post(origin + "/auth/apple/state"));
  if (!reply) return base::fail(kUnreachableSentence);
  if (!reply->ok()) return base::fail(oauth::friendly(status_of(*reply), "Apple sign-in couldn't start. Try again."));
  auto json = read_reply_json(reply->body);
  if (!json) return base::fail("Sign-in failed \u2014 unexpected response from Qova.");
  auto state = string_member(*json, "state");
  if (!state) return base::fail("Sign-in failed \u2014 Qova didn't return a state.");
  const std::string url = apple_authorization_url(QOVA_TRY(context()).endpoints->apple_auth_url, config.services_id,
                                                  origin + "/auth/apple/callback", *state);
  return open_in_browser(url);
}

}  // namespace qova_desktop_app_lib::auth
