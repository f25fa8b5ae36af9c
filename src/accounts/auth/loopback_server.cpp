/*
 * Waits on the loopback listener until the browser's redirect delivers a code or an error,
 * answering the browser along the way. wait_for_callback takes requests one at a time from a
 * CallbackServer and filters them by state before looking at their content. wait_for_code supplies
 * the configured limit and makes the state mandatory.
 */
#include "src/accounts/auth/loopback_server.h"

#include <fmt/format.h>

#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/oauth/callback_pages.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace rt = qova::rt;

void write_callback_html(int fd, bool success, std::string_view error, rt::Deadline deadline) {
  send_all(fd, oauth::callback_http_response(oauth::render_callback_html(success, error)), deadline);
}

// ---- the wait

base::Result<std::string> wait_for_callback(LoopbackListener listener, std::optional<oauth::CancelReceiver> cancel,
                                            std::chrono::milliseconds limit,
                                            std::optional<std::string> expected_state) {
  // Set once before the loop, so requests that are turned away don't extend the wait.
  const rt::Deadline deadline = rt::deadline_after(limit);
  // The receiver lives exactly as long as this wait; the listener is
  // closed on every way out.
  const rt::CancelToken token = cancel ? cancel->token() : rt::CancelToken::never();
  auto ended = [&](rt::WaitStatus status) -> std::optional<base::Error> {
    if (status == rt::WaitStatus::cancelled) return base::Error(kSignInCancelled);
    if (status == rt::WaitStatus::timed_out) return base::Error(kSignInTimedOut);
    return std::nullopt;
  };

  CallbackServer server(std::move(listener));
  while (true) {
    auto request = QOVA_TRY(server.next(token, deadline, ended));
    const int fd = request.connection.get();
    const auto& params = request.params;
    // Each answer gets its own time budget, so a redirect that arrives just before the wait's
    // deadline can still be answered with a page.
    const auto write_deadline = rt::deadline_after(oauth::kCallbackWriteLimit);

    // Comes before "error" and "code", so that a request from outside this attempt can neither
    // fail nor complete it.
    if (expected_state) {
      auto state = params.find("state");
      if (state == params.end() || !constant_time_equals(state->second, *expected_state)) {
        send_all(fd, oauth::kNotFoundResponse, write_deadline);
        continue;
      }
    }
    // Tested before "code", so an error wins if both are present. For "error=access_denied" the
    // result ends in ": access_denied".
    if (auto error = params.find("error"); error != params.end()) {
      std::string text = decode_callback_value(error->second);
      write_callback_html(fd, false, text, write_deadline);
      return base::fail(fmt::format("Sign-in was cancelled or failed: {}", text));
    }
    if (auto code = params.find("code"); code != params.end()) {
      std::string value = decode_callback_value(code->second);
      // The page is written before returning, because the connection belongs to the request and
      // goes away with it.
      write_callback_html(fd, true, {}, write_deadline);
      return value;
    }
    send_all(fd, oauth::kNotFoundResponse, write_deadline);
  }
}

base::Result<std::string> wait_for_code(LoopbackListener listener, std::optional<oauth::CancelReceiver> cancel,
                                        std::string expected_state) {
  // Hooks are required here, as they hold the limit; without them the call fails before any
  // waiting.
  return wait_for_callback(std::move(listener), std::move(cancel), QOVA_TRY(browser_sign_in_hooks()).callback_limit,
                           std::move(expected_state));
}

}  // namespace qova_desktop_app_lib::auth
