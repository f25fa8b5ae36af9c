#pragma once
// Fake remote services for tests: an HTTP or HTTPS server on 127.0.0.1 with
// an ephemeral port that records every request and answers from a script.
//
//   auto peer = qova::peers::PeerServer::start().value();   // HTTPS
//   peer->on("POST", "/otp", [](const RecordedRequest& r) {
//     return CannedResponse::json(200, R"({"ok":true})");
//   });
//   peer->enqueue(CannedResponse::status(503));   // answers unmatched requests, FIFO
//   auto client = qova::net::HttpClient::create(peer->client_options()).value();
//   client.send(qova::net::Request::get(peer->url("/profile")));
//   ASSERT_TRUE(peer->wait_for_requests(1));
//   EXPECT_EQ(peer->requests()[0].header("authorization"), "Bearer k");
//
// Real host names: start with PeerOptions::dns_names = {"api.qova.test"};
// client_options() then maps api.qova.test:443 to this peer (or add
// peer->mapping("api.qova.test") to your own options) so
// "https://api.qova.test/..." reaches it with the URL and Host unchanged.
//
// Answering order for a request: the first handler registered for its
// method and path (exact path, or a pattern ending in "*" matching any path
// with that prefix), else the next queued response, else the default
// response (404 with an empty body unless set_default() was called).
//
// TLS material: one test CA per process (CN "Qova Test CA", P-256), made on
// first use under a temporary folder that is removed at exit; every HTTPS
// peer gets its own leaf certificate for 127.0.0.1, ::1, localhost and its
// dns_names.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"

namespace qova::peers {

struct RecordedRequest {
  std::string method;                                        // "POST"
  std::string path;                                          // "/a/b", still percent-encoded as sent
  std::string query;                                         // raw, without "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received (sorted by name)
  std::string body;                                          // the body bytes (up to PeerOptions::max_recorded_body)
  std::uint64_t body_size = 0;                               // the full size even when body was cut
  std::string body_sha256;                                   // lower-case hex of the full body
  std::chrono::steady_clock::time_point received_at;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  // First header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First decoded value of that query parameter, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
  // The body parsed as JSON; a null value (discarded) when not JSON.
  nlohmann::json json() const;
  // Form-decoded fields of an application/x-www-form-urlencoded body.
  std::vector<std::pair<std::string, std::string>> form() const;
  // Parts of a multipart/form-data body (the boundary from Content-Type).
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string data;
  };
  std::vector<Part> multipart() const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";
  // Waits this long before answering (cut short when the peer stops).
  std::chrono::milliseconds delay{0};
  // Never answers: holds the connection until the peer stops.
  bool hang = false;
  // Streams `stream_size` bytes produced by `stream_fill(offset, buffer)`
  // (which fills all of buffer) instead of `body`; nothing is kept in memory.
  std::uint64_t stream_size = 0;
  std::function<void(std::uint64_t offset, std::span<char> buffer)> stream_fill;
  // With a stream: close the connection once about this many bytes have
  // gone out (at a 64 KiB boundary), short of the announced length.
  std::optional<std::uint64_t> cut_after;
  // With a stream: send it chunked, without Content-Length.
  bool chunked = false;

  static CannedResponse status_only(int status);
  static CannedResponse text(int status, std::string body);
  static CannedResponse json(int status, std::string body);
  static CannedResponse json_value(int status, const nlohmann::json& body);
  static CannedResponse redirect(int status, std::string location);
  static CannedResponse hang_forever();
  static CannedResponse delayed(std::chrono::milliseconds delay, CannedResponse then);
  // `size` bytes of the repeating pattern byte(i) = i % 251.
  static CannedResponse pattern_stream(std::uint64_t size);

  CannedResponse&& with_header(std::string name, std::string value) &&;
};

// The byte at offset i of pattern_stream().
inline char pattern_byte(std::uint64_t i) { return static_cast<char>(i % 251); }

using Handler = std::function<CannedResponse(const RecordedRequest&)>;

struct PeerOptions {
  bool tls = true;
  std::vector<std::string> dns_names;         // extra names in the certificate
  std::size_t max_recorded_body = 16u << 20;  // bytes of each body kept in RecordedRequest::body
};

// The process-wide test CA.
struct TestCa {
  std::string ca_file;  // PEM certificate of the CA
  // A new leaf certificate and key (PEM files in the CA's folder) for these
  // names; entries that parse as IP addresses become IP subjectAltNames.
  base::Result<std::pair<std::string, std::string>> issue(const std::vector<std::string>& names) const;

  static const TestCa& shared();  // aborts the test process if OpenSSL fails
};

class PeerServer {
 public:
  static base::Result<std::unique_ptr<PeerServer>> start(PeerOptions options = {});
  ~PeerServer();  // stop()
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "https://127.0.0.1:<port>" (or http://).
  std::string origin() const;
  std::string url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }
  // The CA file to trust (empty for plain HTTP peers).
  std::string ca_file() const;
  // Maps host:port to this peer, for ClientOptions::host_map.
  net::HostMapping mapping(std::string host, std::uint16_t port = 443) const;
  // Options for a client of this peer: trusts the test CA, maps every
  // dns_names entry (port 443) here, ignores the process endpoints.
  net::ClientOptions client_options() const;

  // Script. All calls are thread-safe and may happen while serving.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, CannedResponse response);  // always this answer
  void enqueue(CannedResponse response);
  void set_default(CannedResponse response);

  // Recording.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have been received (their bodies fully
  // read). False on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();

  // Stops serving: releases hanging and delayed answers, closes the
  // listening socket, joins the server thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit PeerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qova::peers
