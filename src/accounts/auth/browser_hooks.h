#pragma once
// What the browser sign-ins reach outside the auth module: the system
// opener, the main window and the error reports, and the time limit of the
// loopback wait. The application installs them once at setup (the main
// window's focus needs the application handle); tests install their own.
#include <chrono>
#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::chrono::seconds kCallbackLimit{300};

struct BrowserSignInHooks {
  // Opens a URL in the default browser; null: the shell's system opener
  // (GIO's default handler, never a shell).
  std::function<qova::base::Result<void>(std::string_view url)> open_url;
  // Brings the main window forward; null: nothing happens (no window).
  std::function<void()> focus_main_window;
  // Sends an error report at level error; null: the error-tracking client.
  std::function<void(std::string_view message)> report_error;
  // The loopback wait's limit; zero: kCallbackLimit.
  std::chrono::milliseconds callback_limit{0};
};

// Replaces the hooks of the state in use (session_state.h; fields left
// empty take their default). Thread-safe; takes effect for later calls.
void set_browser_sign_in_hooks(BrowserSignInHooks hooks);

// The hooks of the state in use, with every default filled in.
BrowserSignInHooks browser_sign_in_hooks();

}  // namespace qova_desktop_app_lib::auth
