#pragma once
// A fake Sentry-protocol ingest for tests, on the peer kit (HTTPS on
// 127.0.0.1 with the test CA). It takes envelopes at
// POST /api/<project>/envelope/, checks the X-Sentry-Auth key, and keeps
// each envelope's event payload.
//
//   auto ingest = qova::peers::IngestPeer::start().value();
//   auto guard = error_tracking::init(ingest->dsn(), client_for(ingest->ca_file()));
//   ...
//   auto events = ingest->wait_for_events(1);
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/peer_server.h"

namespace qova::peers {

struct IngestEnvelope {
  nlohmann::json header;              // {"event_id", "dsn", "sent_at"}
  std::vector<nlohmann::json> items;  // item headers
  std::vector<std::string> payloads;  // item payloads, as sent
  std::string auth;                   // the X-Sentry-Auth header
  // The payload of the first "event" item parsed; null when there is none.
  nlohmann::json event() const;
};

// Splits an envelope body; items whose "length" disagrees or that are not
// followed by a newline make it fail.
base::Result<IngestEnvelope> parse_envelope(std::string_view body);

class IngestPeer {
 public:
  static constexpr const char* kPublicKey = "a1b2c3d4e5f6a7b8c9d0e1f2";  // 24 characters
  static constexpr const char* kProject = "4242";

  static base::Result<std::unique_ptr<IngestPeer>> start();

  // "https://<key>@127.0.0.1:<port>/4242".
  std::string dsn() const;
  std::string ca_file() const { return server_->ca_file(); }
  PeerServer& server() { return *server_; }

  // The status every envelope gets (200 by default), e.g. 429 or 503.
  void answer_with(int status);

  // The event payloads received so far, in order.
  std::vector<nlohmann::json> events() const;
  std::vector<IngestEnvelope> envelopes() const;
  // Waits until at least n envelopes arrived; false on time-out.
  bool wait_for_envelopes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  explicit IngestPeer(std::unique_ptr<PeerServer> server) : server_(std::move(server)) {}
  std::unique_ptr<PeerServer> server_;
  std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(200);
};

}  // namespace qova::peers
