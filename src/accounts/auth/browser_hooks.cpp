/*
 * Produces the hooks that the browser sign-ins call, by copying those given to a state and filling
 * the gaps with defaults. The state's own hooks stay unchanged, and callers can invoke the three
 * functions without a null check.
 */
#include "src/accounts/auth/browser_hooks.h"

#include <string>

#include "platform/shell/plugins/opener.h"
#include "src/accounts/auth/session_state.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib::auth {

BrowserSignInHooks hooks_of(const SessionState& state) {
  BrowserSignInHooks h = state.given_hooks();
  if (!h.open_url) h.open_url = [](std::string_view url) { return qova::shell::plugins::opener::open_url(url); };
  if (!h.focus_main_window) h.focus_main_window = [] {};
  if (!h.report_error)
    h.report_error = [](std::string_view message) {
      (void)error_tracking::capture_message(std::string(message), error_tracking::Level::Error);
    };
  // A negative limit counts as unset too.
  if (h.callback_limit <= std::chrono::milliseconds::zero()) h.callback_limit = kCallbackLimit;
  return h;
}

qova::base::Result<BrowserSignInHooks> browser_sign_in_hooks() { return hooks_of(*QOVA_TRY(session_state())); }

}  // namespace qova_desktop_app_lib::auth
