#pragma once
// A fake of the product API's connect endpoints for tests, over HTTPS with
// the test CA, reached under the names api.qova.test and api.dev.qova.test
// (and provider.qova.test for the provider's consent page):
//
//   GET  /developer/unifiedto/auth-url/v2                      agent scope    200 {"authUrl", "reconnectIntentId"?}
//   GET  /developer/unifiedto/user-connection/auth-url/v2      user scope     200 the same
//   GET  /developer/unifiedto/org-connection/<org>/auth-url/v2 organisation   200 the same
//   POST /developer/unifiedto/auth-failure                     report         200 {}
//   POST /developer/mcp-connections/user/oauth/start           custom MCP     200 {"authUrl", "pendingId"}
//   POST /developer/mcp-connections/agents/<id>/oauth/start    custom MCP     200 the same
//   GET  /consent?session=<n>                                  the provider   302 to the loopback redirect
//
// Every API request needs "Authorization: Bearer <key>" with the key given
// to set_api_key (401 otherwise). The broker needs the query parameters
// integrationType, successRedirect, failureRedirect and state; the MCP
// start a JSON object with successRedirect, failureRedirect and state
// (400 otherwise). Each accepted start is a session whose consent page
// sends the browser back to its redirect with "state=<its state>&" and the
// provider return set with set_provider_return (the state can be replaced
// to play a forged return).
//
// Scripted answers (answer_next) take precedence, per exact path, FIFO.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/peer_server.h"

namespace qova::peers {

struct ConnectSession {
  std::string path;              // the start request's path
  std::string success_redirect;  // as the start request named it
  std::string failure_redirect;
  std::string state;
  std::string pending_id;   // custom MCP starts only
  std::string consent_url;  // "https://provider.qova.test/consent?session=<n>"
};

class ProductApiPeer {
 public:
  static constexpr std::string_view kHost = "api.qova.test";
  static constexpr std::string_view kDevHost = "api.dev.qova.test";
  static constexpr std::string_view kProviderHost = "provider.qova.test";

  static base::Result<std::unique_ptr<ProductApiPeer>> start();
  ~ProductApiPeer();

  PeerServer& server() { return *server_; }
  std::string base() const { return "https://" + std::string(kHost); }
  std::string dev_base() const { return "https://" + std::string(kDevHost); }
  std::string ca_file() const { return server_->ca_file(); }
  // The three names mapped to this peer, for ClientOptions or Endpoints.
  std::vector<net::HostMapping> host_map() const;

  void set_api_key(std::string key);
  // The next starts answer with this reconnectIntentId (none: left out).
  void set_reconnect_intent_id(std::optional<std::string> id);
  // The pendingId the next MCP start hands out.
  void set_pending_id(std::string id);
  // What the consent page appends after the state: raw query text, such as
  // "id=conn-1&type=crm".
  void set_provider_return(std::string query);
  // The state the consent page sends instead of the session's (none: the
  // session's own).
  void set_forged_state(std::optional<std::string> state);
  // Starts wait this long before answering.
  void set_start_delay(std::chrono::milliseconds delay);
  // The next request to `path` gets this answer instead.
  void answer_next(std::string path, CannedResponse response);

  // Requests received whose path starts with `prefix`, in order.
  std::vector<RecordedRequest> requests(std::string_view prefix) const;
  std::size_t count(std::string_view prefix) const { return requests(prefix).size(); }
  std::vector<ConnectSession> sessions() const;

  // The loopback address the consent page at `consent_url` sends the
  // browser to; none for an unknown page.
  std::optional<std::string> return_address(std::string_view consent_url) const;

 private:
  ProductApiPeer() = default;
  CannedResponse answer(const RecordedRequest& request);
  CannedResponse broker(const RecordedRequest& request);
  CannedResponse mcp_start(const RecordedRequest& request);
  CannedResponse consent(const RecordedRequest& request);
  std::optional<CannedResponse> scripted(const std::string& path);
  bool authorised(const RecordedRequest& request) const;
  std::string open_session(ConnectSession session);

  std::unique_ptr<PeerServer> server_;
  mutable std::mutex mutex_;
  std::string api_key_;
  std::optional<std::string> reconnect_intent_id_;
  std::string pending_id_ = "pending-1";
  std::string provider_return_;
  std::optional<std::string> forged_state_;
  std::chrono::milliseconds start_delay_{0};
  std::map<std::string, std::deque<CannedResponse>> scripted_;
  std::vector<RecordedRequest> requests_;
  std::vector<ConnectSession> sessions_;
};

// Plays the browser's last leg: sends `request` as it is to
// 127.0.0.1:`port` (then, with `half_close`, shuts down the sending side)
// and returns every byte of the answer, up to the server closing the
// connection (at most `limit`).
base::Result<std::string> loopback_exchange(std::uint16_t port, std::string_view request, bool half_close = false,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// "GET <target> HTTP/1.1" with a Host header, as a browser sends it.
std::string browser_request(std::string_view target, std::uint16_t port);

// The port and the path with query of a loopback address
// "http://127.0.0.1:<port>[/path][?query]".
std::optional<std::pair<std::uint16_t, std::string>> split_loopback_address(std::string_view address);

}  // namespace qova::peers
