#include "src/accounts/auth/browser_hooks.h"

#include <mutex>
#include <string>

#include "platform/shell/plugins/opener.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib::auth {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
BrowserSignInHooks& installed() {
  static BrowserSignInHooks h;
  return h;
}

}  // namespace

void set_browser_sign_in_hooks(BrowserSignInHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  installed() = std::move(hooks);
}

BrowserSignInHooks browser_sign_in_hooks() {
  BrowserSignInHooks h;
  {
    std::lock_guard lock(hooks_mutex());
    h = installed();
  }
  if (!h.open_url) h.open_url = [](std::string_view url) { return qova::shell::plugins::opener::open_url(url); };
  if (!h.focus_main_window) h.focus_main_window = [] {};
  if (!h.report_error)
    h.report_error = [](std::string_view message) {
      (void)error_tracking::capture_message(std::string(message), error_tracking::Level::Error);
    };
  if (h.callback_limit <= std::chrono::milliseconds::zero()) h.callback_limit = kCallbackLimit;
  return h;
}

}  // namespace qova_desktop_app_lib::auth
