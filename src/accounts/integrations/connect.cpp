/*
 * Connects a tool through the broker and the system browser. The API base is reduced to an allowed
 * origin, a loopback listener and a state are prepared, and the scope decides which broker address
 * is asked for the consent link. The browser's return then becomes either the connection or an
 * error message. Some refusals in the agent scope are also reported to the API by detached tasks,
 * which outlive the connect and are counted in a process-wide Reports object so that
 * wait_for_failure_reports can wait for them.
 */
#include "src/accounts/integrations/connect.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/json.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/rt/pool.h"
#include "src/accounts/integrations/hooks.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/connect_callback.h"
#include "src/accounts/oauth/friendly.h"
#include "src/accounts/oauth/loopback_server.h"

namespace qova_desktop_app_lib::integrations {

namespace base = qova::base;
namespace net = qova::net;
using base::fail;

namespace {

// The failure reports still under way.
struct Reports {
  // Guards running; cv is signalled each time a report ends.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t running = 0;
};
Reports& reports() {
  // Never deleted, so a report still running while the process exits does not lock a mutex that
  // static destruction has already taken away.
  static Reports* r = new Reports();
  return *r;
}

// With a known reason phrase 404 gives "404 Not Found"; with an empty one the number stands alone,
// without a trailing space.
std::string status_text(long status) {
  auto reason = qova::net::reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string sanitized_lower(std::string_view error) { return qova::base::ascii_lower(oauth::sanitize_code(error)); }

// One detached report; the client is a copy that shares the connect's
// connection cache.
void report_auth_failure(net::HttpClient client, std::string base, std::string key, std::string integration_type,
                         std::optional<std::string> agent_id, std::string error,
                         std::function<void(std::string_view)> print_line) {
  {
    // Counted before the task is spawned. If the task counted itself, a wait started right after
    // the connect could see zero while the report was still queued.
    std::lock_guard lock(reports().mutex);
    ++reports().running;
  }
  // Everything is moved into the task, because the connect and its arguments may be gone before
  // the request is sent.
  qova::rt::spawn([client = std::move(client), base = std::move(base), key = std::move(key),
                   integration_type = std::move(integration_type), agent_id = std::move(agent_id),
                   error = std::move(error), print_line = std::move(print_line)] {
    auto request = net::Request::post(base + "/developer/unifiedto/auth-failure",
                                      net::json_body(failure_report_body(integration_type, agent_id, error)))
                       .bearer(key)
                       .with_timeout(kReportLimit);
    auto reply = client.send(std::move(request));
    // A report that fails is only printed; it is not repeated and does not change the connect's
    // own result.
    if (!reply) {
      const auto& e = reply.error();
      print_line(fmt::format("[integrations] auth-failure report failed: {}",
                             e.detail.empty() ? std::string(net::kind_name(e.kind)) : e.detail));
    } else if (!reply->ok()) {
      print_line(fmt::format("[integrations] auth-failure report rejected: {}", status_text(reply->status)));
    }
    // Both outcomes of the request must arrive here. An early return above would leave the count
    // too high, and wait_for_failure_reports would then run to its limit.
    std::lock_guard lock(reports().mutex);
    --reports().running;
    reports().cv.notify_all();
  });
}

bool is_web_address(std::string_view text) {
  auto url = net::parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace

// Only a body that is not JSON fails here. A missing or non-string authUrl leaves the field at its
// default, and the connect's web address check is what turns that into an error.
qova::base::Result<BrokerReply> read_broker_reply(std::string_view body) {
  auto json = base::read_json(body, base::kLenientJson);
  if (!json) return fail(kBrokerNotJson);
  BrokerReply out;
  if (json->is_object()) {
    if (auto it = json->find("authUrl"); it != json->end() && it->is_string()) out.auth_url = it->get<std::string>();
    if (auto it = json->find("reconnectIntentId"); it != json->end() && it->is_string())
      out.reconnect_intent_id = it->get<std::string>();
  }
  return out;
}

nlohmann::ordered_json UnifiedToConnectResult::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["connectionId"] = connection_id;
  out["integrationType"] = integration_type;
  if (reconnect_intent_id) out["reconnectIntentId"] = *reconnect_intent_id;
  return out;
}

// An organisation id wins over userScope, even when the id is an empty string; with neither, the
// agent scope applies and the connect then demands an agent id.
Scope decide_scope(const UnifiedToConnectArgs& args) {
  if (args.org_id) return Scope::Organisation;
  if (args.user_scope.value_or(false)) return Scope::User;
  return Scope::Agent;
}

// Gives back the parsed origin, not the caller's text, so the result has no trailing slash and
// paths can be appended to it directly.
std::optional<std::string> allowed_api_base(std::string_view api_base, const net::Endpoints& endpoints) {
  auto url = net::parse_url(api_base);
  if (!url || url->scheme != "https" || url->opaque_path || !url->username.empty() || !url->password.empty() ||
      url->port || url->query || url->fragment || url->path != "/")
    return std::nullopt;
  // Written exactly so: nothing the parser had to drop or repair (an
  // explicit default port, upper case, spaces, back-slashes).
  const std::string written = url->to_string();
  // The path was required to be "/", so the serialised form ends in a slash; the second comparison
  // admits a base written without it.
  if (written != api_base && written != std::string(api_base) + "/") return std::nullopt;
  // Origins are compared, so a configured endpoint with a trailing slash still matches. One that
  // does not parse or is not HTTPS is passed over.
  for (const std::string* allowed : {&endpoints.api_base, &endpoints.dev_api_base}) {
    auto known = net::parse_url(*allowed);
    if (known && known->scheme == "https" && known->origin() == url->origin()) return url->origin();
  }
  return std::nullopt;
}

base::Result<std::string> auth_url_address(std::string_view base, Scope scope, const UnifiedToConnectArgs& args,
                                           std::string_view state, std::string_view redirect) {
  std::string address;
  switch (scope) {
    case Scope::Agent: address = fmt::format("{}/developer/unifiedto/auth-url/v2", base); break;
    case Scope::User: address = fmt::format("{}/developer/unifiedto/user-connection/auth-url/v2", base); break;
    case Scope::Organisation: {
      // Relies on decide_scope choosing Organisation only when an id is present; value() would
      // throw for an absent one.
      const std::string& org = args.org_id.value();
      // A dot segment would be resolved away and aim the request elsewhere.
      if (org == "." || org == "..") return fail(kStartConnectionFailed);
      address = fmt::format("{}/developer/unifiedto/org-connection/{}/auth-url/v2", base,
                            net::percent_encode_path_segment(org));
      break;
    }
  }
  std::vector<std::pair<std::string, std::string>> query = {
      {"integrationType", args.integration_type},
      {"successRedirect", std::string(redirect)},
      {"failureRedirect", std::string(redirect)},
      {"state", std::string(state)},
  };
  // The connect has already refused an absent or empty agent id in this scope, so the fallback
  // matters only to other callers.
  if (scope == Scope::Agent) query.emplace_back("agentId", args.agent_id.value_or(""));
  if (args.replaces_connection_id) query.emplace_back("replacesConnectionId", *args.replaces_connection_id);
  return address + "?" + net::form_encode_pairs(query);
}

// The policy codes are tested first: an error that holds both access_denied and
// admin_policy_enforced is a block by an administrator, not the user backing out, and must not be
// treated as a cancel.
bool is_consent_cancel(std::string_view error) {
  const std::string s = sanitized_lower(error);
  if (contains(s, "admin_policy_enforced") || contains(s, "app_not_configured_for_user") || contains(s, "org_internal"))
    return false;
  // A refusal with no text left after sanitising counts as the user having stopped.
  if (s.empty()) return true;
  return contains(s, "access_denied");
}

// The order decides when several codes occur together: an unavailable tool comes before an
// administrator's block, and both come before a cancel. Other text is quoted in sanitised form
// with its letter case kept, as lowering is used for matching only.
std::string oauth_failure_message(std::string_view error) {
  const std::string s = sanitized_lower(error);
  if (contains(s, "app_not_configured_for_user") || contains(s, "org_internal")) return std::string(kToolUnavailable);
  if (contains(s, "admin_policy_enforced")) return std::string(kAdminNotAllowed);
  if (is_consent_cancel(error)) return std::string(kDidNotFinish);
  return fmt::format("Couldn't connect the tool ({}). Please try again.", oauth::sanitize_code(error));
}

// Cuts UTF-8 text without splitting a character. Bytes of the form 10xxxxxx continue a character
// and are not counted. For "aéb" and n = 2, the bytes are a, two for é, then b; the count reaches
// 2 before b at index 3, so the first three bytes, "aé", are returned. Shorter text comes back
// whole.
std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

nlohmann::ordered_json failure_report_body(std::string_view integration_type,
                                           const std::optional<std::string>& agent_id, std::string_view error) {
  // Insertion order is kept, so the fields go out as agentId when present, then error,
  // integrationType and source.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (agent_id) body["agentId"] = *agent_id;
  body["error"] = first_code_points(error, kReportErrorCodePoints);
  body["integrationType"] = std::string(integration_type);
  body["source"] = "desktop";
  return body;
}

base::Result<UnifiedToConnectResult> unifiedto_connect(const UnifiedToConnectArgs& args) {
  const ConnectHooks hooks = connect_hooks();

  // The bearer key goes nowhere but the product's own API.
  auto api_base = allowed_api_base(args.api_base, *hooks.endpoints);
  // From here on the checked origin in api_base is used for every request, never args.api_base.
  if (!api_base) return fail(kStartConnectionFailed);

  // The loopback listener and its redirect address.
  auto listener = QOVA_TRY(oauth::LoopbackListener::bind());
  auto port = QOVA_TRY(listener.port());
  const std::string redirect = oauth::loopback_redirect_uri(port);

  // The state of this attempt.
  auto state = QOVA_TRY(oauth::random_oauth_state());

  // The scope.
  const Scope scope = decide_scope(args);
  // Tested before the attempt is registered and before the broker is asked, so a call without an
  // agent ends without network traffic.
  if (scope == Scope::Agent && (!args.agent_id || args.agent_id->empty())) return fail(kNoAgent);
  auto address = QOVA_TRY(auth_url_address(*api_base, scope, args, state, redirect));

  // The cancel registration, held until the command returns.
  auto registration = oauth::connect_cancels().register_attempt(args.attempt_id);
  // The receiver goes to the wait later, while the slot stays behind in registration and keeps the
  // attempt cancellable until return.
  std::optional<oauth::CancelReceiver> receiver;
  if (registration) receiver.emplace(std::move(registration->second));

  // The bearer key.
  auto key = hooks.api_key();
  if (!key) return fail(kSignInToConnectTool);

  // The provider's consent address from the broker.
  auto client = QOVA_TRY(connect_http_client(hooks));
  auto reply = client.send(net::Request::get(address).bearer(*key));
  if (!reply) return fail(kCouldNotReachQova);
  if (!reply->ok()) return fail(oauth::friendly(static_cast<std::uint16_t>(reply->status), kStartConnectionFailed));
  auto broker = QOVA_TRY(read_broker_reply(reply->body));
  auto& auth_url = broker.auth_url;
  auto& reconnect_intent_id = broker.reconnect_intent_id;
  // Only a web address goes to the system opener.
  if (!is_web_address(auth_url)) return fail(kBrokerNoAuthUrl);

  // A cancel that came while the broker answered.
  if (receiver && receiver->completed()) return fail(oauth::kConnectionCancelled);

  // The browser.
  if (auto opened = hooks.open_url(auth_url); !opened)
    return fail(fmt::format("Couldn't open the browser: {}", opened.error().message));

  // The browser's return, then the application back in front.
  auto waited = oauth::wait_for_callback_page(std::move(listener), state, std::move(receiver), hooks.callback_limit,
                                              oauth::PageWording::Tool);
  // Placed ahead of the error check, so the user is brought back to the application after a
  // timeout or cancel as well.
  hooks.focus_main_window();

  // What came back.
  auto outcome = QOVA_TRY(std::move(waited));
  if (auto* refused = std::get_if<oauth::ProviderError>(&outcome)) {
    // A user's own cancel is not reported, nor is a failure in the user or organisation scope. The
    // client and key are copied for the report, and the message below is returned without waiting
    // for it.
    if (scope == Scope::Agent && !is_consent_cancel(refused->error))
      report_auth_failure(client, *api_base, *key, args.integration_type, args.agent_id, refused->error,
                          hooks.print_line);
    return fail(oauth_failure_message(refused->error));
  }
  auto& connected = std::get<oauth::Connected>(outcome);
  // When the browser's return names no type, the requested integration type is used.
  return UnifiedToConnectResult{std::move(connected.id), connected.type.value_or(args.integration_type),
                                std::move(reconnect_intent_id)};
}

// Returns true at once when nothing is running and false if reports remain at the limit. The mutex
// is released while waiting, so reports can finish, and new ones can start and prolong the wait.
bool wait_for_failure_reports(std::chrono::milliseconds limit) {
  auto& r = reports();
  std::unique_lock lock(r.mutex);
  return r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
}

}  // namespace qova_desktop_app_lib::integrations
