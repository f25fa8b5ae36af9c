#pragma once
// Connecting a tool of the unified-API integration connector through the
// browser, for an agent, the user or the whole organisation.
//
// The product API's broker hands out the provider's consent address for a
// loopback redirect and a fresh state; the user gives consent in the system
// browser; the browser comes back to the loopback server with the new
// connection's id, which the command returns. A provider error becomes one
// sentence and, for agent connections the user did not simply decline, a
// background report to the product API.
//
// The bearer key only ever goes to the product or development API base over
// HTTPS; the organisation id is one path segment, so no text of the web
// client can aim the request at another endpoint.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/net/endpoints.h"

namespace qova_desktop_app_lib::integrations {

inline constexpr std::string_view kStartConnectionFailed = "Couldn't start the connection. Try again.";
inline constexpr std::string_view kNoAgent = "Couldn't identify the agent for this connection.";
inline constexpr std::string_view kSignInToConnectTool = "You need to sign in before connecting a tool.";
inline constexpr std::string_view kCouldNotReachQova = "Couldn't reach Qova. Check your connection and try again.";
inline constexpr std::string_view kBrokerNotJson =
    "Couldn't start the connection \u2014 unexpected response from Qova.";
inline constexpr std::string_view kBrokerNoAuthUrl =
    "Couldn't start the connection \u2014 Qova didn't return an auth URL.";
inline constexpr std::string_view kToolUnavailable =
    "This tool isn't available for your account yet. We're looking into it, and nothing on your side needs to change.";
inline constexpr std::string_view kAdminNotAllowed =
    "Your workspace admin hasn't allowed Qova to use this tool yet. Ask them to approve access, or connect a "
    "different account.";
inline constexpr std::string_view kDidNotFinish = "The tool didn't finish connecting. Please try again.";

// The most of a provider's error text a failure report carries.
inline constexpr std::size_t kReportErrorCodePoints = 300;

struct UnifiedToConnectArgs {
  std::string integration_type;
  std::optional<std::string> agent_id;
  std::string api_base;
  std::optional<std::string> org_id;
  std::optional<bool> user_scope;
  std::optional<std::string> attempt_id;
  std::optional<std::string> replaces_connection_id;
};

struct UnifiedToConnectResult {
  std::string connection_id;
  std::string integration_type;
  std::optional<std::string> reconnect_intent_id;

  // {"connectionId", "integrationType", "reconnectIntentId"?} in this order.
  nlohmann::ordered_json to_json() const;
};

// The broker's 2xx reply, read leniently (duplicate keys allowed): its
// "authUrl" and "reconnectIntentId" when they are strings (an absent
// address is empty). kBrokerNotJson for a body that is not JSON.
struct BrokerReply {
  std::string auth_url;
  std::optional<std::string> reconnect_intent_id;
};
qova::base::Result<BrokerReply> read_broker_reply(std::string_view body);

enum class Scope { Agent, User, Organisation };

// Organisation when orgId is present (whatever userScope says); else user
// when userScope is true; else agent.
Scope decide_scope(const UnifiedToConnectArgs& args);

// The API base the web client named, when it is the product or the
// development API base over HTTPS, written without user information, port,
// query or fragment and with no path beyond "/"; returned without a
// trailing "/". Nothing otherwise.
std::optional<std::string> allowed_api_base(std::string_view api_base, const qova::net::Endpoints& endpoints);

// The broker's address for the scope, with its query:
// integrationType, successRedirect, failureRedirect, state, then agentId
// (agent scope) and replacesConnectionId (when present), form-encoded.
// The organisation id is encoded as one path segment; "." and ".." are
// refused with "Couldn't start the connection. Try again.".
qova::base::Result<std::string> auth_url_address(std::string_view base, Scope scope, const UnifiedToConnectArgs& args,
                                                 std::string_view state, std::string_view redirect);

// The provider's error text, sanitised and lower-cased, tells a plain
// decline (access_denied, or nothing usable) from a real failure.
bool is_consent_cancel(std::string_view error);
// The user's sentence for a provider error.
std::string oauth_failure_message(std::string_view error);

// The failure report: {"agentId"?, "error" (first 300 code points),
// "integrationType", "source": "desktop"}.
nlohmann::ordered_json failure_report_body(std::string_view integration_type,
                                           const std::optional<std::string>& agent_id, std::string_view error);

// The first `n` code points of UTF-8 text (never a part of a sequence).
std::string first_code_points(std::string_view text, std::size_t n);

// unifiedto_connect.
qova::base::Result<UnifiedToConnectResult> unifiedto_connect(const UnifiedToConnectArgs& args);

// Waits until every failure report started so far has ended, at most
// `limit`. True when none is left (tests and orderly shut-down).
bool wait_for_failure_reports(std::chrono::milliseconds limit);

}  // namespace qova_desktop_app_lib::integrations
