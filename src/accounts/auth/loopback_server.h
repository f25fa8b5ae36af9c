#pragma once
// The sign-ins' wait on the loopback callback server (src/accounts/oauth): the
// identity provider's redirect ends it with a code or an error. The server
// itself, its parsing and writing, and the callback pages are src/accounts/oauth's;
// the auth names for them are kept here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/rt/wait.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/loopback_server.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kSignInCancelled = "Sign-in cancelled.";
inline constexpr std::string_view kSignInTimedOut = "Timed out waiting for sign-in.";

using oauth::CallbackParams;
using oauth::CallbackRequest;
using oauth::CallbackServer;
using oauth::constant_time_equals;
using oauth::decode_callback_value;
using oauth::kCallbackReadBytes;
using oauth::loopback_redirect_uri;
using oauth::LoopbackListener;
using oauth::parse_callback_request;
using oauth::send_all;
using oauth::WaitEnd;

// Renders the sign-in page and writes it as one HTTP response; never fails.
// The caller closes the connection.
void write_callback_html(int fd, bool success, std::string_view error,
                         qova::rt::Deadline deadline = qova::rt::deadline_after(std::chrono::seconds(10)));

// Waits for the browser's redirect on `listener` (consumed; closed when the
// wait ends, whatever the outcome) until `limit` passes, `cancel` completes
// ("Sign-in cancelled.") or a request carries "error" ("Sign-in was
// cancelled or failed: {}", after the failure page) or "code" (the decoded
// code, after the success page). With `expected_state`, only requests whose
// raw "state" equals it are looked at; every other request (a missing or
// wrong state, no code and no error) gets the 404 and the wait goes on.
qova::base::Result<std::string> wait_for_callback(LoopbackListener listener,
                                                  std::optional<oauth::CancelReceiver> cancel,
                                                  std::chrono::milliseconds limit,
                                                  std::optional<std::string> expected_state);

// wait_for_callback with the sign-ins' limit (300 s unless the hooks say
// otherwise) and the attempt's state: Google and Microsoft.
qova::base::Result<std::string> wait_for_code(LoopbackListener listener, std::optional<oauth::CancelReceiver> cancel,
                                              std::string expected_state);

}  // namespace qova_desktop_app_lib::auth
