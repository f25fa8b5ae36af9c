/*
 * Takes in error envelopes over HTTPS and hands them back split into their parts. The route checks
 * the key and picks a status without looking at the body. Parsing waits until envelopes reads the
 * requests that PeerServer kept, so a malformed body gets the normal reply and is then left out.
 * events builds on envelopes.
 */
#include "peers/ingest_peer.h"

#include <fmt/format.h>

namespace qova::peers {

// Items and payloads pair up by index. A payload that is not JSON gives a discarded value, not
// null, so callers must test for both.
nlohmann::json IngestEnvelope::event() const {
  for (std::size_t i = 0; i < items.size() && i < payloads.size(); ++i) {
    if (items[i].value("type", "") == "event") return nlohmann::json::parse(payloads[i], nullptr, false);
  }
  return nullptr;
}

base::Result<IngestEnvelope> parse_envelope(std::string_view body) {
  IngestEnvelope env;
  // Returns the text before the newline and moves rest past it: "a\nb" gives "a" and leaves "b".
  // Without a newline it takes everything, which ends the item loop.
  auto next_line = [&](std::string_view& rest) -> std::string_view {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return line;
  };
  std::string_view rest = body;
  env.header = nlohmann::json::parse(next_line(rest), nullptr, false);
  if (env.header.is_discarded() || !env.header.is_object())
    return base::fail("The envelope header is not a JSON object.");
  while (!rest.empty()) {
    auto item = nlohmann::json::parse(next_line(rest), nullptr, false);
    if (item.is_discarded() || !item.is_object()) return base::fail("An item header is not a JSON object.");
    std::string payload;
    if (item.contains("length")) {
      // The length counts bytes, so a payload may hold newlines: length 3 on "a\nb\n" takes
      // "a\nb".
      const auto len = item["length"].get<std::size_t>();
      if (rest.size() < len) return base::fail("An item is shorter than its length.");
      payload = std::string(rest.substr(0, len));
      rest = rest.substr(len);
      // The newline after the last payload may be missing, as nothing follows it.
      if (!rest.empty()) {
        if (rest.front() != '\n') return base::fail("An item is not followed by a newline.");
        rest = rest.substr(1);
      }
    } else {
      payload = std::string(next_line(rest));
    }
    env.items.push_back(std::move(item));
    env.payloads.push_back(std::move(payload));
  }
  return env;
}

base::Result<std::unique_ptr<IngestPeer>> IngestPeer::start() {
  auto server = PeerServer::start();
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<IngestPeer> peer(new IngestPeer(std::move(*server)));
  // The handler shares ownership of the status, so it needs no pointer to the peer and sees later
  // answer_with calls.
  auto status = peer->status_;
  peer->server_->on("POST", fmt::format("/api/{}/envelope/", kProject), [status](const RecordedRequest& r) {
    if (r.header("x-sentry-auth").find(fmt::format("sentry_key={}", kPublicKey)) == std::string::npos)
      return CannedResponse::status_only(401);
    const int code = status->load();
    if (code >= 200 && code < 300) return CannedResponse::json(code, std::string(R"({"id":"ok"})"));
    return CannedResponse::status_only(code);
  });
  return peer;
}

std::string IngestPeer::dsn() const {
  return fmt::format("https://{}@127.0.0.1:{}/{}", kPublicKey, server_->port(), kProject);
}

void IngestPeer::answer_with(int status) { status_->store(status); }

std::vector<IngestEnvelope> IngestPeer::envelopes() const {
  std::vector<IngestEnvelope> out;
  // Requests that were answered with an error status are listed too.
  for (const auto& r : server_->requests()) {
    if (r.method != "POST" || r.path.find("/envelope/") == std::string::npos) continue;
    auto env = parse_envelope(r.body);
    if (!env) continue;
    env->auth = r.header("x-sentry-auth");
    out.push_back(std::move(*env));
  }
  return out;
}

std::vector<nlohmann::json> IngestPeer::events() const {
  std::vector<nlohmann::json> out;
  for (const auto& e : envelopes())
    if (auto ev = e.event(); !ev.is_null() && !ev.is_discarded()) out.push_back(std::move(ev));
  return out;
}

bool IngestPeer::wait_for_envelopes(std::size_t n, std::chrono::milliseconds timeout) const {
  return server_->wait_for_requests(n, timeout);
}

}  // namespace qova::peers
