/*
 * Runs one browser sign-in for a custom MCP server, from the checked arguments to a tagged
 * outcome. The base, path and body are checked before a port is bound or a key is read. The
 * loopback listener and the state must exist before the start request, because both travel in its
 * body. The reply supplies the address for the browser and a pending id, and that id is kept to be
 * compared with the one the browser brings back. Errors end the command with a message, while a
 * refused start or a refused sign-in is returned as an outcome.
 */
#include "src/accounts/custom_mcp/connect.h"

#include <fmt/format.h>

#include "platform/base/json.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "src/accounts/oauth/connect_hooks.h"
#include "src/accounts/oauth/loopback_server.h"

namespace qova_desktop_app_lib::custom_mcp {

namespace base = qova::base;
namespace net = qova::net;
using base::fail;
using oauth::Callback;
using oauth::Connected;
using oauth::ProviderError;

namespace {

// Both accepted path forms begin with kPrefix; kSuffix is what must follow the agent id.
constexpr std::string_view kPrefix = "/developer/mcp-connections";
constexpr std::string_view kSuffix = "/oauth/start";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The API base exactly as one of the allowed ones, over HTTPS.
bool is_allowed_api_base(std::string_view api_base, const net::Endpoints& endpoints) {
  // The match is byte for byte, so a trailing slash or a capital letter that the configured
  // endpoint lacks is refused.
  for (const std::string* allowed : {&endpoints.api_base, &endpoints.dev_api_base})
    if (!allowed->empty() && allowed->starts_with("https://") && api_base == *allowed) return true;
  return false;
}

// Null stands for text that cannot be parsed, so a failed start whose reply is an HTML page still
// reaches the web client with its status.
Json lenient_json(std::string_view text) {
  auto json = base::read_json(text, base::kLenientJson);
  return json ? std::move(*json) : Json(nullptr);
}

// A missing key, a value of another type, an empty string and a non-object all give nothing, which
// leaves callers one case to test.
std::optional<std::string> non_empty_string(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// JSON that is not an object, such as [], passes the parse and then fails with kStartNoLink,
// because neither string can be found in it.
qova::base::Result<StartReply> read_start_reply(std::string_view body) {
  auto started = base::read_json(body, base::kLenientJson);
  if (!started) return fail(kStartNotJson);
  auto auth_url = non_empty_string(*started, "authUrl");
  auto pending_id = non_empty_string(*started, "pendingId");
  if (!auth_url || !pending_id) return fail(kStartNoLink);
  return StartReply{std::move(*auth_url), std::move(*pending_id)};
}

Json CustomMcpOAuthOutcome::to_json() const {
  Json out = Json::object();
  if (auto* s = std::get_if<SignedIn>(&value)) {
    out["outcome"] = "signedIn";
    out["pendingId"] = s->pending_id;
    out["nonce"] = s->nonce;
  } else if (auto* f = std::get_if<Failed>(&value)) {
    out["outcome"] = "failed";
    out["error"] = f->error;
    // The key is left out, not set to null, when there is no reference.
    if (f->reference) out["reference"] = *f->reference;
  } else {
    // The last branch assumes the one remaining alternative; a fourth type in the variant would
    // make std::get throw here.
    const auto& sf = std::get<StartFailed>(value);
    out["outcome"] = "startFailed";
    out["status"] = sf.status;
    out["body"] = sf.body;
  }
  return out;
}

// Peels the path from both ends. For "/developer/mcp-connections/agents/a1/oauth/start", dropping
// kPrefix leaves "/agents/a1/oauth/start", dropping kAgents leaves "a1/oauth/start", and cutting
// the 12 characters of kSuffix leaves the id "a1".
bool is_allowed_start_path(std::string_view path) {
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  if (path == "/user/oauth/start") return true;
  constexpr std::string_view kAgents = "/agents/";
  if (!path.starts_with(kAgents) || !path.ends_with(kSuffix)) return false;
  path.remove_prefix(kAgents.size());
  // In "/agents/oauth/start" the prefix and suffix share a slash, so both tests above pass and 11
  // characters remain. Without this check the subtraction below would wrap around.
  if (path.size() < kSuffix.size()) return false;
  std::string_view id = path.substr(0, path.size() - kSuffix.size());
  if (id.empty()) return false;
  bool only_dots = true;
  for (char c : id) {
    // Slash, percent sign and question mark are not id characters, so an id cannot add a segment,
    // an escape or a query to the path.
    if (!is_id_char(c)) return false;
    if (c != '.') only_dots = false;
  }
  // An id of "." or ".." would count as a dot segment and could change which path is requested.
  return !only_dots;
}

// Refuses the three names that with_redirects sets, so a caller's own value is reported as an
// error and not silently replaced.
base::Result<Json> start_fields(const Json& body) {
  if (!body.is_object()) return fail(kStartFailed);
  for (const char* reserved : {"successRedirect", "failureRedirect", "state"})
    if (body.contains(reserved)) return fail(kStartFailed);
  return body;
}

// New keys are appended in an ordered_json, but an existing key would keep its old place, so the
// order holds only for fields that passed start_fields.
Json with_redirects(Json fields, std::string_view redirect, std::string_view state) {
  fields["successRedirect"] = std::string(redirect);
  fields["failureRedirect"] = std::string(redirect);
  fields["state"] = std::string(state);
  return fields;
}

std::optional<std::pair<oauth::CancelSlot, oauth::CancelReceiver>> register_cancel(
    const std::optional<std::string>& attempt_id) {
  return oauth::connect_cancels().register_attempt(attempt_id);
}

bool is_web_url(std::string_view text) {
  auto url = net::parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

bool is_reference(std::string_view ref) {
  // The length is 5 for "mcpx_" plus 12 digits; "mcpx_0123456789ab" passes, while the same text
  // with a capital "AB" does not.
  if (ref.size() != 17 || !ref.starts_with("mcpx_")) return false;
  for (char c : ref.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A provider error becomes a Failed outcome, and a malformed reference is dropped without losing
// the error itself. A return that doesn't fit this attempt is an error of the command instead.
base::Result<CustomMcpOAuthOutcome> outcome_from_callback(const Callback& callback,
                                                          std::string_view expected_pending_id) {
  if (auto* refused = std::get_if<ProviderError>(&callback)) {
    Failed failed{sanitize_code(refused->error), std::nullopt};
    if (refused->ref && is_reference(*refused->ref)) failed.reference = *refused->ref;
    return CustomMcpOAuthOutcome{std::move(failed)};
  }
  const auto& connected = std::get<Connected>(callback);
  // Compared before the nonce is looked at, so a nonce belonging to another pending id is never
  // handed on.
  if (connected.id != expected_pending_id) return fail(kDifferentRequest);
  if (!connected.nonce || connected.nonce->empty()) return fail(kNoConfirmationCode);
  return CustomMcpOAuthOutcome{SignedIn{connected.id, *connected.nonce}};
}

base::Result<CustomMcpOAuthOutcome> custom_mcp_oauth_connect(const CustomMcpOAuthArgs& args) {
  const oauth::ConnectHooks hooks = oauth::connect_hooks();

  // Nothing leaves for a base, path or body that is not ours to send.
  if (!is_allowed_api_base(args.api_base, *hooks.endpoints)) return fail(kStartFailed);
  if (!is_allowed_start_path(args.start_path)) return fail(kStartFailed);
  auto fields = QOVA_TRY(start_fields(args.body));

  // The loopback listener and its redirect address.
  auto listener = QOVA_TRY(oauth::LoopbackListener::bind());
  auto port = QOVA_TRY(listener.port());
  const std::string redirect = oauth::loopback_redirect_uri(port);

  // The state of this attempt.
  auto state = QOVA_TRY(oauth::random_oauth_state());

  // The cancel registration, held until the command returns.
  auto registration = register_cancel(args.attempt_id);
  // Only the receiver moves on to the wait; the slot stays in registration, so the attempt can be
  // cancelled until this function returns. Without an attempt id the receiver stays empty.
  std::optional<oauth::CancelReceiver> receiver;
  if (registration) receiver.emplace(std::move(registration->second));

  // The bearer key: the web client's, else the signed-in user's.
  std::string key;
  if (args.api_key && !args.api_key->empty()) {
    key = *args.api_key;
  } else {
    // Asked only when the call brought no key or an empty one.
    auto stored = hooks.api_key();
    if (!stored || stored->empty()) return fail(kSignInToConnectServer);
    key = std::move(*stored);
  }

  // The start request, bounded so a silent API cannot hold the port.
  auto client = QOVA_TRY(oauth::connect_http_client(hooks));
  auto request = net::Request::post(args.api_base + args.start_path,
                                    net::json_body(with_redirects(std::move(fields), redirect, state)))
                     .bearer(key)
                     .with_timeout(hooks.start_request_limit);
  auto reply = client.send(std::move(request));
  if (!reply) return fail(kCouldNotReachQova);
  // The API's refusal keeps its status and body for the web client, unlike a failed transport,
  // which becomes a plain message above.
  if (!reply->ok()) return CustomMcpOAuthOutcome{StartFailed{reply->status, lenient_json(reply->body)}};
  auto started = QOVA_TRY(read_start_reply(reply->body));
  auto& auth_url = started.auth_url;
  auto& pending_id = started.pending_id;

  // Only a web address goes to the system opener.
  if (!is_web_url(auth_url)) return fail(kStartLinkNotWeb);

  // A cancel that came while the start request ran.
  if (receiver && receiver->completed()) return fail(oauth::kConnectionCancelled);

  // The browser.
  if (!hooks.open_url(auth_url)) return fail(kCouldNotOpenBrowser);

  // The browser's return, then the application back in front.
  auto callback = oauth::wait_for_callback_page(std::move(listener), state, std::move(receiver), hooks.callback_limit,
                                                oauth::PageWording::Finishing);
  // Runs before the result is unpacked, so the window also comes forward after a timeout, a cancel
  // or a refusal.
  hooks.focus_main_window();

  // What came back.
  return outcome_from_callback(QOVA_TRY(std::move(callback)), pending_id);
}

}  // namespace qova_desktop_app_lib::custom_mcp
