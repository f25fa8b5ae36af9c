/*
 * Runs the browser half of a PKCE sign-in: a loopback listener is bound, a URL naming its port is
 * opened, and the thread waits for the code to come back. The result carries the verifier and
 * redirect URI along with the code, because the later token exchange must repeat both.
 */
#include "src/accounts/auth/browser_flow.h"

#include <fmt/format.h>

#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/loopback_server.h"
#include "src/accounts/oauth/pkce.h"

namespace qova_desktop_app_lib::auth {

qova::base::Result<void> open_in_browser(std::string_view url) {
  auto opened = QOVA_TRY(browser_sign_in_hooks()).open_url(url);
  if (!opened) return qova::base::fail(fmt::format("Couldn't open the browser: {}", opened.error().message));
  return {};
}

AttemptCancel register_attempt_cancel(const std::optional<std::string>& attempt_id) {
  AttemptCancel out;
  // Without a registration both halves stay empty, and the wait gets no receiver.
  if (auto registration = oauth::sign_in_cancels().register_attempt(attempt_id)) {
    out.slot.emplace(std::move(registration->first));
    out.receiver.emplace(std::move(registration->second));
  }
  return out;
}

qova::base::Result<PkceCode> pkce_browser_round(
    const std::optional<std::string>& attempt_id,
    const std::function<std::string(const std::string& redirect_uri, const std::string& challenge,
                                    const std::string& state)>& authorization_url) {
  auto listener = QOVA_TRY(LoopbackListener::bind());
  auto port = QOVA_TRY(listener.port());
  PkceCode out;
  out.redirect_uri = loopback_redirect_uri(port);

  // Registered before the browser opens, so a cancel can already arrive during the wait. On an
  // early return the slot is destroyed with the result.
  auto cancel = register_attempt_cancel(attempt_id);
  out.slot = std::move(cancel.slot);

  auto verifier = QOVA_TRY(oauth::random_verifier());
  out.verifier = std::move(verifier);

  auto state = QOVA_TRY(oauth::random_url_token());

  QOVA_TRY(open_in_browser(authorization_url(out.redirect_uri, oauth::code_challenge(out.verifier), state)));

  // The state is moved only now because the authorization URL needed the same value first.
  auto code = QOVA_TRY(wait_for_code(std::move(listener), std::move(cancel.receiver), std::move(state)));
  out.code = std::move(code);
  return out;
}

}  // namespace qova_desktop_app_lib::auth
