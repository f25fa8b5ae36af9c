/*
 * Waits at the loopback server for the browser to come back from a connection attempt and reports
 * the outcome. wait_for_callback_page takes requests one by one: a request with the wrong state,
 * or with neither an error nor an id, is answered and the wait goes on, while an error or an id is
 * answered with a page and returned. Cancellation and running out of time come back as failures,
 * but a provider's error is an ordinary result. The other functions supply the page texts, the
 * random state and text clean-up.
 */
#include "src/accounts/oauth/connect_callback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/rt/fd_wait.h"
#include "src/accounts/oauth/pkce.h"

namespace qova_desktop_app_lib::oauth {

namespace base = qova::base;
namespace rt = qova::rt;

namespace {

// A present parameter with a non-empty raw value, decoded.
std::optional<std::string> non_empty(const CallbackParams& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return decode(it->second);
}

}  // namespace

PageTexts page_texts(PageWording wording, CallbackPage page) {
  const bool ok = page == CallbackPage::Success;
  if (wording == PageWording::Tool)
    return ok ? PageTexts{"Connected", "The tool is ready to use in Qova."}
              : PageTexts{"Couldn't connect", "Something went wrong while connecting the tool."};
  return ok ? PageTexts{"Finishing setup in Qova\u2026", "You can close this tab and return to Qova."}
            : PageTexts{"Couldn't sign in", "Return to Qova to try again."};
}

std::string fill_callback_template(CallbackPage page, PageWording wording, std::string_view error) {
  const auto texts = page_texts(wording, page);
  return fill_callback_template(page, texts.title, texts.subtitle,
                                page == CallbackPage::Failure ? error : std::string_view());
}

void write_callback_html(int fd, CallbackPage page, PageWording wording, std::string_view error,
                         rt::Deadline deadline) {
  send_all(fd, callback_http_response(fill_callback_template(page, wording, error)), deadline);
}

base::Result<std::string> random_oauth_state() {
  auto token = random_url_token();
  if (!token) return base::fail(kSecureAuthorizationFailed);
  return token;
}

std::string decode(std::string_view raw) { return decode_callback_value(raw); }

// The limit of 80 counts the characters kept, not those read. "access_denied<br>" becomes
// "access_deniedbr": the brackets go, and what stood between them stays.
std::string sanitize_code(std::string_view text) {
  // Only ASCII survives, and no byte of a multi-byte UTF-8 sequence is
  // ASCII, so walking bytes drops each other character whole.
  std::string out;
  for (char c : text) {
    if (out.size() == 80) break;
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' ||
                      u == '-' || u == '.' || u == ':' || u == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

base::Result<Callback> wait_for_callback_page(LoopbackListener listener, std::string expected_state,
                                              std::optional<CancelReceiver> cancel, std::chrono::milliseconds limit,
                                              PageWording wording) {
  // One deadline covers the whole wait, so stray requests can't prolong it.
  const rt::Deadline deadline = rt::deadline_after(limit);
  // The receiver lives exactly as long as this wait; the listener is closed
  // on every way out (it is owned here).
  const std::optional<CancelReceiver> receiver = std::move(cancel);
  const rt::CancelToken token = receiver ? receiver->token() : rt::CancelToken::never();
  auto ended = [&](rt::WaitStatus status) -> std::optional<base::Error> {
    if (status == rt::WaitStatus::cancelled) return base::Error(kConnectionCancelled);
    if (status == rt::WaitStatus::timed_out) return base::Error(kConnectTimedOut);
    return std::nullopt;
  };
  // Worked out anew for each write and capped by the wait's own deadline: with one second of the
  // wait left, a write gets at most that second.
  auto write_deadline = [&] { return std::min(deadline, rt::deadline_after(kCallbackWriteLimit)); };

  CallbackServer server(std::move(listener));
  while (true) {
    auto request = QOVA_TRY(server.next(token, deadline, ended));
    const int fd = request.connection.get();
    const auto& params = request.params;
    // A cancel that came with this request wins over it.
    if (token.cancelled()) return base::fail(kConnectionCancelled);

    auto state = params.find("state");
    // Checked before an error or id is looked at, so a request without the expected state can't
    // end the wait, neither as a success nor as a provider error. A missing state counts as wrong.
    if (state == params.end() || !constant_time_equals(decode(state->second), expected_state)) {
      send_all(fd, kBadStateResponse, write_deadline());
      continue;
    }
    // An error wins over an id in the same request. An empty "error=" doesn't count, and the id is
    // looked at next.
    if (auto error = non_empty(params, "error")) {
      // The page is written first, because the return below moves the text out of `error`.
      write_callback_html(fd, CallbackPage::Failure, wording, *error, write_deadline());
      return Callback(ProviderError{std::move(*error), non_empty(params, "ref")});
    }
    if (auto id = non_empty(params, "id")) {
      std::optional<std::string> type;
      // Unlike the nonce, an empty type is kept: "type=" gives an empty string, and a missing type
      // gives nothing.
      if (auto t = params.find("type"); t != params.end()) type = decode(t->second);
      write_callback_html(fd, CallbackPage::Success, wording, {}, write_deadline());
      return Callback(Connected{std::move(*id), std::move(type), non_empty(params, "nonce")});
    }
    send_all(fd, kNotFoundResponse, write_deadline());
  }
}

}  // namespace qova_desktop_app_lib::oauth
