#pragma once
// The wait of tool connects and custom MCP server connects on the loopback
// callback server (loopback_server.h), and the small pieces both connects
// share.
//
// The browser comes back to "http://127.0.0.1:<port>" (any path, any
// method: only the query counts). Connections are served together
// (CallbackServer): each gets one read of at most 8,192 bytes, one answer
// and is closed, and a silent one holds up no other. A request whose
// decoded "state" is not the attempt's gets the 152-byte 400 "Invalid OAuth
// state"; one with the right state but neither a non-empty "error" nor a
// non-empty "id" gets the 64-byte 404; both keep the wait going. A provider error or a connection ends it, after the
// failure or success page. Accepts and reads wait in poll() together with
// the cancel signal and the time limit, so a silent connection outlasts
// neither.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"
#include "platform/rt/wait.h"
#include "src/accounts/oauth/callback_pages.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/loopback_server.h"

namespace qova_desktop_app_lib::oauth {

inline constexpr std::string_view kConnectionCancelled = "Connection cancelled.";
inline constexpr std::string_view kConnectTimedOut = "Timed out waiting for the tool to connect.";
inline constexpr std::string_view kSecureAuthorizationFailed = "Couldn't start secure authorization.";

inline constexpr std::string_view kBadStateResponse =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Length: 19\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Invalid OAuth state";
static_assert(kBadStateResponse.size() == 152);

// The browser came back with a new connection (a tool's connection id, or a
// custom MCP server's pending id).
struct Connected {
  std::string id;                    // never empty
  std::optional<std::string> type;   // present whenever the parameter is, even empty
  std::optional<std::string> nonce;  // absent when missing or empty
  bool operator==(const Connected&) const = default;
};

// The provider or the broker refused.
struct ProviderError {
  std::string error;               // never empty
  std::optional<std::string> ref;  // absent when missing or empty
  bool operator==(const ProviderError&) const = default;
};

using Callback = std::variant<Connected, ProviderError>;

// Which texts the result pages carry.
enum class PageWording {
  Tool,       // "Connected" / "Couldn't connect"
  Finishing,  // "Finishing setup in Qova…" / "Couldn't sign in"
};

struct PageTexts {
  std::string_view title;
  std::string_view subtitle;
};
PageTexts page_texts(PageWording wording, CallbackPage page);

// The filled page: the shared template with the wording's texts and, on
// the failure page, the HTML-escaped error text.
std::string fill_callback_template(CallbackPage page, PageWording wording, std::string_view error = {});

// Writes one result page as a whole HTTP response; write failures are
// dropped. The caller closes the connection.
void write_callback_html(int fd, CallbackPage page, PageWording wording, std::string_view error,
                         qova::rt::Deadline deadline);

// 43 base64url characters from 32 random bytes; fails with
// "Couldn't start secure authorization.".
qova::base::Result<std::string> random_oauth_state();

// "%XX" (either case) becomes that byte, everything else ("+" too) stays;
// a result that is not UTF-8 gives back the raw value.
std::string decode(std::string_view raw);

// Keeps ASCII letters, digits, space, "-", ".", ":" and "_", at most 80 of
// them; every other character is dropped.
std::string sanitize_code(std::string_view text);

// Waits on `listener` (consumed; closed on return) for the browser's
// return carrying `expected_state`, until `limit` passes ("Timed out
// waiting for the tool to connect.") or `cancel` completes ("Connection
// cancelled."; nothing is then written to the browser). A cancel wins over
// a request handled in the same wake-up. Accept and read failures end the
// wait with "Loopback accept error: {}" / "Loopback read error: {}".
qova::base::Result<Callback> wait_for_callback_page(LoopbackListener listener, std::string expected_state,
                                                    std::optional<CancelReceiver> cancel,
                                                    std::chrono::milliseconds limit, PageWording wording);

}  // namespace qova_desktop_app_lib::oauth
