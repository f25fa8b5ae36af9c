#pragma once
// The browser leg of signing a custom MCP server in with OAuth.
//
// The product API drives the exchange with the server's authorization
// provider; this side asks it to start (with a loopback redirect and a
// fresh state), opens the provider's page in the system browser, receives
// the browser's return on its own loopback server and hands the outcome to
// the web client, which finishes the connection with the product API. The
// command stores nothing.
//
// The bearer key only ever goes to the product or development API base over
// HTTPS, and only to the two start paths of the allow-list.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/connect_callback.h"

namespace qova_desktop_app_lib::custom_mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kStartFailed = "Couldn't start the sign-in. Try again.";
inline constexpr std::string_view kSignInToConnectServer = "You need to sign in before connecting a server.";
inline constexpr std::string_view kCouldNotReachQova = "Couldn't reach Qova. Check your connection and try again.";
inline constexpr std::string_view kStartNotJson = "Couldn't start the sign-in \u2014 unexpected response from Qova.";
inline constexpr std::string_view kStartNoLink = "Couldn't start the sign-in \u2014 Qova didn't return a sign-in link.";
inline constexpr std::string_view kStartLinkNotWeb =
    "Couldn't start the sign-in \u2014 the server's sign-in link isn't a web address.";
inline constexpr std::string_view kCouldNotOpenBrowser = "Couldn't open the browser.";
inline constexpr std::string_view kDifferentRequest = "The sign-in finished for a different request. Try again.";
inline constexpr std::string_view kNoConfirmationCode = "The sign-in didn't return a confirmation code. Try again.";

struct CustomMcpOAuthArgs {
  std::string api_base;
  std::optional<std::string> api_key;
  std::string start_path;
  Json body;
  std::optional<std::string> attempt_id;
};

// The command's result, tagged by "outcome".
struct SignedIn {
  std::string pending_id;
  std::string nonce;
  bool operator==(const SignedIn&) const = default;
};
struct Failed {
  std::string error;                     // sanitised
  std::optional<std::string> reference;  // only of the expected form
  bool operator==(const Failed&) const = default;
};
struct StartFailed {
  long status = 0;
  Json body;  // the reply as JSON, null when empty or not JSON
  bool operator==(const StartFailed&) const = default;
};
struct CustomMcpOAuthOutcome {
  std::variant<SignedIn, Failed, StartFailed> value;
  // {"outcome": "signedIn"|"failed"|"startFailed", ...}
  Json to_json() const;
};

// "/developer/mcp-connections/user/oauth/start", or
// "/developer/mcp-connections/agents/<id>/oauth/start" with an id of ASCII
// letters, digits, "-", ".", ":" and "_" that is not empty and not only
// dots. Exact and case-sensitive.
bool is_allowed_start_path(std::string_view path);

// The web client's fields: an object without "successRedirect",
// "failureRedirect" or "state"; otherwise "Couldn't start the sign-in. Try
// again.".
qova::base::Result<Json> start_fields(const Json& body);

// The fields followed by successRedirect and failureRedirect (both the
// redirect address) and state; the web client's key order is kept.
Json with_redirects(Json fields, std::string_view redirect, std::string_view state);

// Registers the attempt in the connects' cancel registry, shared with the
// tool connects.
std::optional<std::pair<oauth::CancelSlot, oauth::CancelReceiver>> register_cancel(
    const std::optional<std::string>& attempt_id);

// The start request's 2xx reply, read leniently (duplicate keys allowed):
// its "authUrl" and "pendingId" strings, neither empty. kStartNotJson for
// a body that is not JSON, kStartNoLink when either is missing.
struct StartReply {
  std::string auth_url;
  std::string pending_id;
};
qova::base::Result<StartReply> read_start_reply(std::string_view body);

// An absolute URL whose scheme is http or https.
bool is_web_url(std::string_view text);

// "mcpx_" and 12 characters of 0-9 a-f.
bool is_reference(std::string_view ref);

// The outcome of the browser's return for the started pending id.
qova::base::Result<CustomMcpOAuthOutcome> outcome_from_callback(const oauth::Callback& callback,
                                                                std::string_view expected_pending_id);

// The provider's error text, as the tool connects sanitise it.
inline std::string sanitize_code(std::string_view text) { return oauth::sanitize_code(text); }

// custom_mcp_oauth_connect.
qova::base::Result<CustomMcpOAuthOutcome> custom_mcp_oauth_connect(const CustomMcpOAuthArgs& args);

}  // namespace qova_desktop_app_lib::custom_mcp
