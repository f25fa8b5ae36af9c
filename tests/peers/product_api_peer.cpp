/*
 * Plays the product API's connect endpoints and the provider's consent page on one HTTPS test
 * server. The server's handlers lead to answer(), which records the request and then picks the
 * consent page, a scripted answer or an API reply. An accepted start is stored as a numbered
 * session, and the number in its consent URL later leads return_address() back to that start's
 * redirect and state. Tests may change the settings while the server is answering, so both sides
 * share them under one mutex, which the helpers lock for themselves. The free functions at the end
 * play the browser over a plain loopback socket.
 */
#include "peers/product_api_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/net/url.h"

namespace qova::peers {

namespace {

constexpr std::string_view kBrokerPrefix = "/developer/unifiedto/";
constexpr std::string_view kMcpPrefix = "/developer/mcp-connections/";

CannedResponse error(int status, std::string_view message) {
  return CannedResponse::json(status, nlohmann::json{{"message", message}}.dump());
}

bool is_broker_path(std::string_view path) {
  if (path == "/developer/unifiedto/auth-url/v2" || path == "/developer/unifiedto/user-connection/auth-url/v2")
    return true;
  constexpr std::string_view kOrg = "/developer/unifiedto/org-connection/";
  constexpr std::string_view kTail = "/auth-url/v2";
  // The size check keeps the prefix and the tail from sharing a slash:
  // "/developer/unifiedto/org-connection/auth-url/v2" passes both tests before it, but its 47
  // characters are one fewer than the 36 + 12 needed, and the length passed to substr() below
  // would wrap round.
  if (!path.starts_with(kOrg) || !path.ends_with(kTail) || path.size() < kOrg.size() + kTail.size()) return false;
  auto org = path.substr(kOrg.size(), path.size() - kOrg.size() - kTail.size());
  return org.find('/') == std::string_view::npos;
}

bool is_mcp_start_path(std::string_view path) {
  if (path == "/developer/mcp-connections/user/oauth/start") return true;
  constexpr std::string_view kAgents = "/developer/mcp-connections/agents/";
  constexpr std::string_view kTail = "/oauth/start";
  // The size must exceed prefix and tail together, so an empty id is refused;
  // ".../agents/a1/oauth/start" yields the id "a1".
  if (!path.starts_with(kAgents) || !path.ends_with(kTail) || path.size() <= kAgents.size() + kTail.size())
    return false;
  auto id = path.substr(kAgents.size(), path.size() - kAgents.size() - kTail.size());
  return id.find('/') == std::string_view::npos;
}

}  // namespace

base::Result<std::unique_ptr<ProductApiPeer>> ProductApiPeer::start() {
  PeerOptions options;
  // The names go into the server's certificate, so a client that checks host names accepts the
  // peer under each name in host_map().
  options.dns_names = {std::string(kHost), std::string(kDevHost), std::string(kProviderHost)};
  auto server = PeerServer::start(options);
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<ProductApiPeer> peer(new ProductApiPeer());
  peer->server_ = std::move(*server);
  // The handlers keep a plain pointer to the heap object, which stays valid when the unique_ptr is
  // moved to the caller.
  ProductApiPeer* self = peer.get();
  // A method outside this list, such as PATCH, never reaches answer(), so it is missing from
  // requests() and gets the server's own default response.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"})
    peer->server_->on(method, "/*", [self](const RecordedRequest& r) { return self->answer(r); });
  return peer;
}

ProductApiPeer::~ProductApiPeer() {
  // Stopping joins the server thread before any member goes. Members are destroyed in reverse
  // order, so without this the mutex and the sessions would be gone while a handler could still
  // use them.
  if (server_) server_->stop();
}

std::vector<net::HostMapping> ProductApiPeer::host_map() const {
  return {server_->mapping(std::string(kHost)), server_->mapping(std::string(kDevHost)),
          server_->mapping(std::string(kProviderHost))};
}

void ProductApiPeer::set_api_key(std::string key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::move(key);
}
void ProductApiPeer::set_reconnect_intent_id(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  reconnect_intent_id_ = std::move(id);
}
void ProductApiPeer::set_pending_id(std::string id) {
  std::lock_guard lock(mutex_);
  pending_id_ = std::move(id);
}
void ProductApiPeer::set_provider_return(std::string query) {
  std::lock_guard lock(mutex_);
  provider_return_ = std::move(query);
}
void ProductApiPeer::set_forged_state(std::optional<std::string> state) {
  std::lock_guard lock(mutex_);
  forged_state_ = std::move(state);
}
void ProductApiPeer::set_start_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  start_delay_ = delay;
}
void ProductApiPeer::answer_next(std::string path, CannedResponse response) {
  std::lock_guard lock(mutex_);
  // Repeated calls for one path queue up behind each other, and each answer serves one request.
  scripted_[std::move(path)].push_back(std::move(response));
}

std::vector<RecordedRequest> ProductApiPeer::requests(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path.starts_with(prefix)) out.push_back(r);
  return out;
}

std::vector<ConnectSession> ProductApiPeer::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::optional<std::string> ProductApiPeer::return_address(std::string_view consent_url) const {
  auto url = net::parse_url(consent_url);
  if (!url || !url->query) return std::nullopt;
  std::optional<std::size_t> index;
  // A value that is not a number becomes 0, which the range check below refuses, as session
  // numbers start at 1.
  for (auto& [k, v] : net::parse_form(*url->query))
    if (k == "session") index = static_cast<std::size_t>(std::strtoul(v.c_str(), nullptr, 10));
  std::lock_guard lock(mutex_);
  if (!index || *index == 0 || *index > sessions_.size()) return std::nullopt;
  const auto& s = sessions_[*index - 1];
  // The state is encoded here, while the provider return is appended as raw text. With state "a b"
  // and provider return "id=conn-1", the query holds the encoded state followed by "&id=conn-1".
  std::string query = "state=" + net::percent_encode_component(forged_state_.value_or(s.state));
  if (!provider_return_.empty()) query += "&" + provider_return_;
  return s.success_redirect + "?" + query;
}

std::optional<CannedResponse> ProductApiPeer::scripted(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripted_.find(path);
  // A used-up queue stays in the map, so an empty one has to count as no script.
  if (it == scripted_.end() || it->second.empty()) return std::nullopt;
  auto r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

bool ProductApiPeer::authorised(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  // With no key set every request is refused; without the first test, a bare "Bearer " would match
  // the empty key.
  return !api_key_.empty() && request.header("authorization") == "Bearer " + api_key_;
}

std::string ProductApiPeer::open_session(ConnectSession session) {
  std::lock_guard lock(mutex_);
  // The number is taken under the same lock as the push_back, so session n is always at index n -
  // 1 even when starts overlap.
  session.consent_url = fmt::format("https://{}/consent?session={}", kProviderHost, sessions_.size() + 1);
  sessions_.push_back(session);
  return session.consent_url;
}

CannedResponse ProductApiPeer::answer(const RecordedRequest& request) {
  {
    // Recording comes first, so refused and scripted requests are counted too. The lock ends with
    // this block because the helpers below take the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // The consent page comes before the key check, since a browser following the link sends no API
  // key. It also comes before the scripts, so an answer queued for "/consent" is not used for a
  // GET.
  if (request.method == "GET" && request.path == "/consent") return consent(request);
  // A scripted answer needs no key and may be for a path outside "/developer/".
  if (auto r = scripted(request.path)) return std::move(*r);
  if (!request.path.starts_with("/developer/")) return error(404, "Not found");
  if (!authorised(request)) return error(401, "Unauthorized");
  if (request.method == "GET" && is_broker_path(request.path)) return broker(request);
  if (request.method == "POST" && request.path == "/developer/unifiedto/auth-failure") {
    auto body = request.json();
    // The object test has to come first, because value() throws on any other JSON type.
    if (!body.is_object() || !body.contains("error") || body.value("source", "") != "desktop")
      return error(400, "Bad report");
    return CannedResponse::json(200, "{}");
  }
  if (request.method == "POST" && is_mcp_start_path(request.path)) return mcp_start(request);
  return error(404, "Not found");
}

CannedResponse ProductApiPeer::broker(const RecordedRequest& request) {
  ConnectSession s;
  s.path = request.path;
  auto type = request.query_param("integrationType");
  auto success = request.query_param("successRedirect");
  auto failure = request.query_param("failureRedirect");
  auto state = request.query_param("state");
  // Only presence is checked, so an empty value passes; the integration type is required but not
  // stored.
  if (!type || !success || !failure || !state) return error(400, "Missing parameters");
  s.success_redirect = *success;
  s.failure_redirect = *failure;
  s.state = *state;
  std::chrono::milliseconds delay;
  std::optional<std::string> intent;
  {
    std::lock_guard lock(mutex_);
    // The settings are copied so that the sleep runs without the lock. A change made during the
    // delay does not affect this answer, and the session appears in sessions() only after the
    // delay.
    delay = start_delay_;
    intent = reconnect_intent_id_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);  // the slow start a test asked for
  nlohmann::ordered_json reply = {{"authUrl", open_session(std::move(s))}};
  if (intent) reply["reconnectIntentId"] = *intent;
  return CannedResponse::json(200, reply.dump());
}

CannedResponse ProductApiPeer::mcp_start(const RecordedRequest& request) {
  auto body = request.json();
  auto text = [&](const char* key) -> std::optional<std::string> {
    // A body that is not JSON arrives as a discarded value, fails the object test and so ends in
    // the 400 below.
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  auto success = text("successRedirect");
  auto failure = text("failureRedirect");
  auto state = text("state");
  if (!success || !failure || !state) return error(400, "Missing fields");
  ConnectSession s;
  s.path = request.path;
  s.success_redirect = *success;
  s.failure_redirect = *failure;
  s.state = *state;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = start_delay_;
    s.pending_id = pending_id_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);  // the slow start a test asked for
  // Copied out first, because s is moved into open_session() while the reply is being built.
  std::string pending = s.pending_id;
  nlohmann::ordered_json reply = {{"authUrl", open_session(std::move(s))}, {"pendingId", pending}};
  return CannedResponse::json(200, reply.dump());
}

CannedResponse ProductApiPeer::consent(const RecordedRequest& request) {
  // Rebuilding the full URL lets the page and a test calling return_address() directly resolve a
  // session by the same code.
  auto target = return_address(fmt::format("https://{}/consent?{}", kProviderHost, request.query));
  if (!target) return error(404, "No such consent");
  return CannedResponse::redirect(302, *target);
}

// ---- the browser's last leg

base::Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request, bool half_close,
                                            std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(fmt::format("socket: {}", base::errno_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(fmt::format("connect: {}", base::errno_text(errno)));
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return base::fail(fmt::format("send: {}", base::errno_text(errno)));
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  // The limit covers the wait for the answer and starts once the request has been sent.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("the loopback server did not close the connection in time");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A time-out goes round again and ends at the deadline check above.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A server that closes with unread input can cause a reset after its answer, so bytes
      // already received count as the whole answer.
      if (errno == ECONNRESET && !out.empty()) return out;
      return base::fail(fmt::format("recv: {}", base::errno_text(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The request asks for keep-alive, yet loopback_exchange() returns only when the connection ends,
// so the server under test has to close it by itself.
std::string browser_request(std::string_view target, std::uint16_t port) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\nConnection: "
      "keep-alive\r\n\r\n",
      target, port);
}

std::optional<std::pair<std::uint16_t, std::string>> split_loopback_address(std::string_view address) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  if (!address.starts_with(kStart)) return std::nullopt;
  address.remove_prefix(kStart.size());
  std::size_t digits = 0;
  unsigned port = 0;
  while (digits < address.size() && address[digits] >= '0' && address[digits] <= '9')
    port = port * 10 + static_cast<unsigned>(address[digits++] - '0');
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  std::string rest(address.substr(digits));
  if (rest.empty() || rest[0] == '?') rest = "/" + rest;
  return std::make_pair(static_cast<std::uint16_t>(port), rest);
}

}  // namespace qova::peers
