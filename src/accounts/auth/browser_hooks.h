#pragma once
// What the browser sign-ins reach outside the auth module: the system
// opener, the main window and the error reports, and the time limit of the
// loopback wait. They are part of the module's state: the start-up step
// gives the application's state its hooks (the main window's focus needs
// the application handle); a test gives its own state its own.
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

class SessionState;

// The hooks of `state` with every default filled in.
BrowserSignInHooks hooks_of(const SessionState& state);

// The same for the state in use (session_state.h); fails when none is.
qova::base::Result<BrowserSignInHooks> browser_sign_in_hooks();

}  // namespace qova_desktop_app_lib::auth
