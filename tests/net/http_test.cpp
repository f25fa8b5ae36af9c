/*
 * Exercises the HTTP client against a local peer server that serves canned answers and records
 * what it received. A typical test starts a peer, registers answers by method and path, sends
 * through a client that trusts the peer's CA, and then compares both ends: the result or error
 * kind on one side, the recorded requests on the other. Failures that need no answer use a
 * refusing port or a listener with a full queue. Timing, logging, connection reuse and memory use
 * are measured from outside, so those tests depend on the order in which readings are taken.
 */
#include "platform/net/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "peers/peer_server.h"
#include "platform/base/log.h"
#include "support/wait_until.h"

namespace qova::net {
namespace {

using namespace std::chrono_literals;
using peers::CannedResponse;
using peers::PeerOptions;
using peers::PeerServer;
using peers::RecordedRequest;
using Kind = TransferError::Kind;
using Clock = std::chrono::steady_clock;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
// failed start is recorded and gives null.
std::unique_ptr<PeerServer> start_peer(PeerOptions options = {}) {
  auto peer = PeerServer::start(std::move(options));
  EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error().message);
  return peer ? std::move(*peer) : nullptr;
}

// Overwrites the CA and the endpoint switch but keeps the caller's other options, such as a host
// map. With the endpoint network off, the process-wide settings cannot influence the result.
HttpClient client_for(const PeerServer& peer, ClientOptions options = {}) {
  options.ca_file = peer.ca_file();
  options.use_endpoint_network = false;
  auto c = HttpClient::create(std::move(options));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return std::move(*c);
}

// Has no CA configured for the peers, so HTTPS to one of them must fail on its certificate. It
// suits plain HTTP and the untrusted case.
HttpClient bare_client(ClientOptions options = {}) {
  options.use_endpoint_network = false;
  return HttpClient::create(std::move(options)).value();
}

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A 127.0.0.1 port that refuses connections: bound, then closed.
std::uint16_t closed_port() {
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
  // chose. Nothing reserves the port after the close, so use it right away.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The peak resident size of the whole process, in KiB on Linux. It does not fall when memory is
// freed, so the difference between two readings shows only growth beyond the earlier peak.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Finishes the digest, so it can be called once per set-up context; the caller still frees md. The
// buffer fits SHA-256, whose 32 bytes become 64 hex digits, and must be enlarged before a longer
// digest is used.
std::string sha256_hex(EVP_MD_CTX* md) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// ------------------------------------------------------------------ TLS

TEST(HttpTls, OpenSslIsTheProviderAndInstallIsIdempotent) {
  install_crypto_provider();
  install_crypto_provider();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // libcurl reports null here when it has no TLS support, and building the string_view from null
  // would be undefined.
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_TRUE(std::string_view(info->ssl_version).starts_with("OpenSSL/3")) << info->ssl_version;
  // Connect as the error kind shows that, after the double install, a request still gets as far as
  // trying the connection.
  EXPECT_TRUE(bare_client().send(Request::get(fmt::format("http://127.0.0.1:{}/", closed_port()))).error().kind ==
              Kind::Connect);
}

// A limit libcurl does not take fails the request before anything is sent,
// rather than sending it without the limit.
TEST(HttpTls, AnOptionTheTransfersSafetyRestsOnThatLibcurlRefusesFailsTheRequest) {
  auto peer = start_peer();
  peer->on("GET", "/hello", CannedResponse::text(200, "hi"));
  auto client = client_for(*peer);
  // The text in what is the piece of the error message that names the refused step. Two options
  // share one text because both serve the trusted certificates.
  struct Case {
    CURLoption option;
    const char* what;
  };
  const Case cases[] = {
      {CURLOPT_PROTOCOLS_STR, "limit the protocols to HTTP and HTTPS"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "limit the protocols of redirects"},
      {CURLOPT_SSL_VERIFYPEER, "turn on the check of the server's certificate"},
      {CURLOPT_SSL_VERIFYHOST, "turn on the check of the server's name"},
      {CURLOPT_CAINFO, "set the trusted certificates"},
      {CURLOPT_SSL_CTX_FUNCTION, "set the trusted certificates"},
      {CURLOPT_FOLLOWLOCATION, "set the redirect policy"},
      {CURLOPT_MAXREDIRS, "limit the redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refusal is a global switch, so it is cleared with 0 straight after the send and before
    // any ASSERT; a failed ASSERT returns at once and would leave it in force for the tests that
    // follow.
    qova::net::testing::refuse_curl_option(c.option);
    // Redirects followed, so that their limit is set too.
    Request request = Request::get(peer->url("/hello"));
    request.follow_redirects = true;
    auto r = client.send(std::move(request));
    qova::net::testing::refuse_curl_option(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::InvalidRequest);
    EXPECT_TRUE(
        r.error().detail.starts_with(fmt::format("The request was not sent because libcurl could not {} (", c.what)))
        << r.error().detail;
    EXPECT_TRUE(r.error().detail.ends_with(").")) << r.error().detail;
  }
  // The eight refused sends must leave no trace at the peer. The final send shows that the same
  // client and peer work once nothing is refused, so the zero is not due to a broken setup.
  EXPECT_EQ(peer->request_count(), 0u);
  EXPECT_TRUE(client.send(Request::get(peer->url("/hello"))).has_value());
}

TEST(HttpTls, ALibcurlOlderThanTheProtocolStringOptionsIsRefused) {
  // The number holds major, minor and patch in one byte each: 0x075500 is 7, 0x55 = 85 and 0, the
  // oldest version accepted, while 0x54 = 84 is one minor version too old. No value means no
  // refusal.
  EXPECT_EQ(qova::net::curl_refusal(0x075500, "7.85.0"), std::nullopt);
  EXPECT_EQ(qova::net::curl_refusal(0x080b01, "8.11.1"), std::nullopt);
  EXPECT_EQ(qova::net::curl_refusal(0x075400, "7.84.0"),
            "is version 7.84.0, older than 7.85.0, which this program needs to limit the protocols of its requests; "
            "no request will be sent");
  // The libcurl in use passed the same check when it was opened.
  EXPECT_GE(curl_version_info(CURLVERSION_NOW)->version_num, qova::net::kOldestCurlVersion);
}

TEST(HttpTls, TestCaIsTrustedOnlyWhenConfigured) {
  auto peer = start_peer();
  peer->on("GET", "/hello", CannedResponse::text(200, "hi"));

  auto ok = client_for(*peer).send(Request::get(peer->url("/hello")));
  ASSERT_TRUE(ok.has_value()) << ok.error().detail;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");

  auto untrusted = bare_client().send(Request::get(peer->url("/hello")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, Kind::Tls) << untrusted.error().detail;
  // The handshake failed, so the peer never saw a request.
  EXPECT_EQ(peer->request_count(), 1u);
}

TEST(HttpTls, CertificateNameIsChecked) {
  // A certificate for 127.0.0.1 does not vouch for another name mapped to it.
  auto peer = start_peer();
  peer->on("GET", "/", CannedResponse::text(200, "x"));
  ClientOptions o;
  // The mapping leads the other name to the peer's port, and client_for adds the right CA. The
  // name is then the only thing wrong with the certificate, so a Tls error must come from the name
  // check.
  o.host_map = {peer->mapping("other.qova.test")};
  auto r = client_for(*peer, o).send(Request::get("https://other.qova.test/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Tls);
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST(HttpTls, HostMappingServesRealNameFromLoopback) {
  PeerOptions po;
  po.dns_names = {"api.qova.test"};
  auto peer = start_peer(po);
  peer->on("GET", "/v1/ping", CannedResponse::json(200, R"({"pong":true})"));
  auto r = HttpClient::create(peer->client_options()).value().send(Request::get("https://api.qova.test/v1/ping?x=1"));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ(r->status, 200);
  // The mapping changes only where the connection goes. The URL and the Host header keep the real
  // name, with no trace of the loopback port.
  EXPECT_EQ(r->url, "https://api.qova.test/v1/ping?x=1");
  ASSERT_EQ(peer->request_count(), 1u);
  auto rec = peer->requests()[0];
  EXPECT_EQ(rec.header("host"), "api.qova.test");
  EXPECT_EQ(rec.path, "/v1/ping");
  EXPECT_EQ(rec.query, "x=1");
}

TEST(HttpTls, UnreadableCaFileOrBadMappingFailsCreation) {
  ClientOptions a;
  a.ca_file = "/nonexistent/ca.pem";
  a.use_endpoint_network = false;
  EXPECT_FALSE(HttpClient::create(a).has_value());
  ClientOptions b;
  b.ca_file = "/etc/hostname";  // exists, holds no certificate
  b.use_endpoint_network = false;
  EXPECT_FALSE(HttpClient::create(b).has_value());
  ClientOptions c;
  // Port 0 cannot be connected to, so the mapping is refused when the client is made rather than
  // on the first request.
  c.host_map = {HostMapping{"api.qova.test", 443, "127.0.0.1", 0}};
  c.use_endpoint_network = false;
  EXPECT_FALSE(HttpClient::create(c).has_value());
  // A FIFO named as the CA file fails at once instead of waiting for a writer.
  const std::string fifo = ::testing::TempDir() + "qova-ca-fifo-" + std::to_string(::getpid());
  // The process id in the name keeps parallel runs apart. The FIFO is unlinked before the result
  // is checked, so a failure does not leave it behind.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ClientOptions d;
  d.ca_file = fifo;
  d.use_endpoint_network = false;
  auto made = HttpClient::create(d);
  ::unlink(fifo.c_str());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "The CA file " + fifo + " could not be opened.");
}

// ------------------------------------------------------------------ responses

TEST(HttpResponses, EveryStatusIsAResponse) {
  auto peer = start_peer();
  // HTTP allows no body with 204 and 304, hence the empty text for those two. Error statuses such
  // as 404 and 503 must still arrive as responses, with ok() false, and not as transfer errors.
  const int statuses[] = {200, 201, 204, 301, 302, 304, 307, 400, 401, 404, 429, 500, 503};
  for (int s : statuses)
    peer->on("GET", fmt::format("/s/{}", s), CannedResponse::text(s, s == 204 || s == 304 ? "" : "b"));
  auto client = client_for(*peer);
  for (int s : statuses) {
    auto r = client.send(Request::get(peer->url(fmt::format("/s/{}", s))));
    ASSERT_TRUE(r.has_value()) << s << ": " << r.error().detail;
    EXPECT_EQ(r->status, s);
    EXPECT_EQ(r->ok(), s >= 200 && s <= 299);
  }
}

TEST(HttpResponses, RedirectIsReturnedNotFollowed) {
  auto peer = start_peer();
  peer->on("GET", "/old", CannedResponse::redirect(302, "/new"));
  peer->on("GET", "/new", CannedResponse::text(200, "moved here"));
  auto client = client_for(*peer);

  auto r = client.send(Request::get(peer->url("/old")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/new");
  EXPECT_EQ(peer->request_count(), 1u);

  // The same address with redirects followed gives the status, body and URL of the last hop.
  Request follow = Request::get(peer->url("/old"));
  follow.follow_redirects = true;
  auto f = client.send(std::move(follow));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "moved here");
  EXPECT_EQ(f->url, peer->url("/new"));
  // One request came from the first send, and two more, /old and then /new, from the one that
  // follows.
  EXPECT_EQ(peer->request_count(), 3u);
}

TEST(HttpResponses, HeadersOfTheFinalResponse) {
  auto peer = start_peer();
  peer->on("GET", "/h", CannedResponse::text(200, "x").with_header("X-One", "1").with_header("Set-Cookie", "a=1"));
  auto r = client_for(*peer).send(Request::get(peer->url("/h")));
  ASSERT_TRUE(r.has_value());
  // Header names are case-insensitive, so either spelling finds X-One.
  EXPECT_EQ(r->header("x-one"), "1");
  EXPECT_EQ(r->header("X-ONE"), "1");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(r->header("content-length"), "1");
  EXPECT_FALSE(r->header("x-missing"));
}

// ------------------------------------------------------------------ no response

TEST(HttpNoResponse, ClosedPortIsNoResponse) {
  auto r = bare_client().send(Request::get(fmt::format("http://127.0.0.1:{}/", closed_port())));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Connect);
  base::Error e = r.error().to_error();
  EXPECT_EQ(e.code, "CONNECT");
  EXPECT_FALSE(e.message.empty());
}

TEST(HttpNoResponse, InvalidRequestsSendNothing) {
  // In order: empty, no scheme, two schemes that are not HTTP, no host, and a port above 65535.
  const char* urls[] = {
      "", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", "https://", "http://127.0.0.1:99999/"};
  auto client = bare_client();
  for (const char* u : urls) {
    auto r = client.send(Request::get(u));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_EQ(r.error().kind, Kind::InvalidRequest) << u;
  }
  auto peer = start_peer();
  auto c = client_for(*peer);
  // A value with CR LF would end its line and smuggle in a second header, "Injected: 1". A name
  // with a space and an empty name are no valid header names either.
  for (auto [name, value] : {std::pair{"X-Bad", "a\r\nInjected: 1"}, std::pair{"Bad Name", "v"}, std::pair{"", "v"}}) {
    auto r = c.send(Request::get(peer->url("/")).header(name, value));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, Kind::InvalidRequest);
  }
  EXPECT_EQ(peer->request_count(), 0u);
}

// How long a cancelled transfer may take to end. A cancel that waits for
// the transfer loop's one-second poll (no wake-up) takes most of a second
// in every try; a sound one takes milliseconds, hundreds under the
// sanitizers on a loaded machine. The fastest of a few tries is judged,
// so one stall of the machine does not fail the test.
constexpr auto kCancelBound = 500ms;
constexpr int kCancelTries = 3;

// Runs the whole cancel scenario kCancelTries times and returns the shortest time. Only the time
// is picked from the best run; the checks inside one_try count in every run.
template <class F>
Clock::duration fastest_cancel(F one_try) {
  auto best = Clock::duration::max();
  for (int i = 0; i < kCancelTries; ++i) best = std::min(best, one_try());
  return best;
}

TEST(HttpNoResponse, CancelEndsTransferToSilentPeerPromptly) {
  auto peer = start_peer();
  peer->on("GET", "/silent", CannedResponse::hang_forever());
  auto client = client_for(*peer);
  auto took = fastest_cancel([&] {
    // Each try needs a token of its own, because a cancelled one makes the next send end before
    // anything goes out, as the end of this test shows.
    rt::CancelToken token;
    // The peer's count carries on across tries, so the canceller waits for one more than before:
    // the third try waits for request number 3.
    const auto seen = peer->request_count();
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      ASSERT_TRUE(peer->wait_for_requests(seen + 1));
      std::this_thread::sleep_for(50ms);  // into the wait for an answer, which is unseen from here
      // Written before cancel() and read only after the join below, so the two threads do not race
      // for it.
      cancelled_at = Clock::now();
      token.cancel();
    });
    auto r = client.send(Request::get(peer->url("/silent")), token);
    // Taken before the join, so the time the canceller thread needs to finish is not charged to
    // the cancel.
    auto returned_at = Clock::now();
    canceller.join();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Cancelled);
    }
    return returned_at - cancelled_at;
  });
  EXPECT_LT(took, kCancelBound);

  // A token cancelled beforehand sends nothing at all.
  rt::CancelToken token;
  token.cancel();
  auto again = client.send(Request::get(peer->url("/silent")), token);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, Kind::Cancelled);
  // The tries account for all the requests seen; the send with the token cancelled beforehand
  // added none.
  EXPECT_EQ(peer->request_count(), static_cast<std::size_t>(kCancelTries));
}

TEST(HttpNoResponse, TotalTimeout) {
  auto peer = start_peer();
  peer->on("GET", "/slow", CannedResponse::delayed(10s, CannedResponse::text(200, "late")));
  auto start = Clock::now();
  // Long enough for a TLS handshake on a loaded machine under the sanitizers,
  // far shorter than the answer.
  auto r = client_for(*peer).send(Request::get(peer->url("/slow")).with_timeout(1500ms));
  long took = ms_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Timeout) << r.error().detail;
  // The lower bound proves the client really waited, with 100 ms of tolerance below the 1500 ms
  // limit. The upper one stays well under the 10 s after which the peer would answer.
  EXPECT_GE(took, 1400);
  EXPECT_LT(took, 6000);
}

// A 127.0.0.1 listener whose accept queue is full: it drops further SYNs,
// so a connect neither succeeds nor is refused.
struct FullListener {
  int lfd = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  FullListener() {
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a backlog of 0 still lets one finished connection wait in the queue. Nothing here
    // calls accept, so that one stays and fills it.
    EXPECT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // More connects than the queue can take. The sockets are non-blocking because a connect whose
    // SYN is dropped would otherwise hold up the constructor; their results do not matter.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(fd);
    }
    // The handshakes finish on the kernel's time, after connect has returned. A test that began
    // earlier might still get its connection accepted and miss the case it is after.
    EXPECT_TRUE(qova::testing::wait_until([&] { return queue_full(); })) << "the accept queue never filled";
  }
  // A listener's tcp_info holds its accept queue: tcpi_unacked queued, tcpi_sacked the backlog.
  bool queue_full() const {
    // Compares queued connections with the backlog: with listen(lfd, 0), one waiting connection
    // gives 1 > 0, which is full.
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(lfd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
  }
  ~FullListener() {
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
  }
};

TEST(HttpNoResponse, ConnectTimeout) {
  FullListener full;
  Request req = Request::get(fmt::format("http://127.0.0.1:{}/", full.port));
  // The total limit is far longer, so only the connect limit can end the request within the 3 s
  // allowed below, and the error kind must tell the two limits apart.
  req.connect_timeout = 300ms;
  req.timeout = 10s;
  auto start = Clock::now();
  auto r = bare_client().send(std::move(req));
  long took = ms_since(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::ConnectTimeout) << r.error().detail;
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
}

TEST(HttpNoResponse, CancelEndsConnectAndStreamingPromptly) {
  // While connecting.
  FullListener full;
  // The timing starts at the cancel, so making a new client in each try does not count.
  auto connecting = fastest_cancel([&] {
    rt::CancelToken token;
    Clock::time_point cancelled_at;
    std::thread t([&] {
      std::this_thread::sleep_for(30ms);  // into the connect, which is unseen from here
      cancelled_at = Clock::now();
      token.cancel();
    });
    auto r = bare_client().send(Request::get(fmt::format("http://127.0.0.1:{}/", full.port)), token);
    auto returned_at = Clock::now();
    t.join();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Cancelled);
    }
    return returned_at - cancelled_at;
  });
  EXPECT_LT(connecting, kCancelBound);

  // In the middle of a streamed download.
  auto peer = start_peer();
  // 1 GiB is far more than can pass before the cancel takes effect, so the transfer cannot simply
  // finish first.
  peer->on("GET", "/big", CannedResponse::pattern_stream(1ull << 30));
  auto streaming = fastest_cancel([&] {
    rt::CancelToken token;
    std::atomic<std::uint64_t> got{0};
    Clock::time_point cancelled_at;
    Request req = Request::get(peer->url("/big"));
    req.sink = [&](std::string_view chunk) {
      // fetch_add returns the total before this chunk, so 0 marks the first one and the token is
      // cancelled there. The sink still returns true; otherwise the transfer could end as Aborted
      // by the sink's own refusal.
      if (got.fetch_add(chunk.size()) == 0) {
        cancelled_at = Clock::now();
        token.cancel();
      }
      return true;
    };
    auto r = client_for(*peer).send(std::move(req), token);
    auto returned_at = Clock::now();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, Kind::Cancelled);
    }
    EXPECT_LT(got.load(), 1ull << 30);
    return returned_at - cancelled_at;
  });
  EXPECT_LT(streaming, kCancelBound);
}

// ------------------------------------------------------------------ bodies

TEST(HttpBodies, JsonFormAndEmptyBodiesAreSentExactly) {
  auto peer = start_peer();
  peer->set_default(CannedResponse::status_only(204));
  auto client = client_for(*peer);

  nlohmann::ordered_json j;
  j["returnSecureToken"] = true;
  j["token"] = "t\xC3\xA9";
  ASSERT_TRUE(client.send(Request::post(peer->url("/json"), json_body(j))).has_value());
  ASSERT_TRUE(
      client.send(Request::post(peer->url("/form"), form_body({{"client_id", "a b"}, {"code", "x&y=z"}}))).has_value());
  ASSERT_TRUE(client.send(Request::post(peer->url("/empty"))).has_value());
  // The length is given because the data begins with a NUL; without it the string would be empty.
  Request put = Request::put(peer->url("/raw"), BytesBody{std::string("\0\x01\xFF", 3), "application/octet-stream"});
  ASSERT_TRUE(client.send(std::move(put)).has_value());
  ASSERT_TRUE(client.send(Request::del(peer->url("/thing"))).has_value());

  auto recs = peer->requests();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].body, "{\"returnSecureToken\":true,\"token\":\"t\xC3\xA9\"}");
  EXPECT_EQ(recs[0].header("content-type"), "application/json");
  // Form encoding turns the space into a plus, & into %26 and = into %3D, so the value "x&y=z"
  // cannot be taken for a second field.
  EXPECT_EQ(recs[1].body, "client_id=a+b&code=x%26y%3Dz");
  EXPECT_EQ(recs[1].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recs[2].method, "POST");
  // A POST without a body still states its length as 0, but names no content type, since there is
  // nothing to describe.
  EXPECT_EQ(recs[2].header("content-length"), "0");
  EXPECT_FALSE(recs[2].has_header("content-type"));
  EXPECT_EQ(recs[3].method, "PUT");
  EXPECT_EQ(recs[3].body, std::string("\0\x01\xFF", 3));
  EXPECT_EQ(recs[4].method, "DELETE");
  EXPECT_EQ(recs[4].body_size, 0u);
  for (const auto& r : recs) {
    // The requests set neither header, so one found here would have been added on the way.
    EXPECT_FALSE(r.has_header("expect")) << r.path;
    EXPECT_FALSE(r.has_header("user-agent")) << r.path;
  }
}

TEST(HttpBodies, MultipartArrivesIntact) {
  auto peer = start_peer();
  peer->on("POST", "/upload", CannedResponse::json(200, R"({"key":"k1"})"));
  // Holds each of the 256 byte values, NUL, CR and LF among them, then a line that looks like a
  // multipart boundary, then the values again: 256 + 20 + 256 = 532 bytes. Code that treats the
  // data as text or splits on any line starting with two dashes would damage it.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += "\r\n--not-a-boundary\r\n" + binary;

  MultipartBody body;
  body.parts.push_back(MultipartPart::field("meetingId", "m-42"));
  body.parts.push_back(MultipartPart::file("audio", binary, "segment-3.wav", "audio/wav"));
  auto r = client_for(*peer).send(Request::post(peer->url("/upload"), body).bearer("k"));
  ASSERT_TRUE(r.has_value()) << r.error().detail;
  EXPECT_EQ(r->status, 200);

  auto rec = peer->requests().at(0);
  EXPECT_TRUE(rec.header("content-type").starts_with("multipart/form-data; boundary="));
  auto parts = rec.multipart();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "meetingId");
  EXPECT_EQ(parts[0].data, "m-42");
  // Only the file has a filename; a plain field must not gain one, since servers use it to tell
  // the two apart.
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "audio");
  EXPECT_EQ(parts[1].filename, "segment-3.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].data, binary);
  EXPECT_EQ(rec.header("authorization"), "Bearer k");
}

TEST(HttpBodies, StreamedBodyChunkedAndDeclaredSize) {
  auto peer = start_peer();
  peer->set_default(CannedResponse::status_only(200));
  auto client = client_for(*peer);
  // Makes a reader that hands out the text a few bytes at a time and returns 0 at its end. The
  // position lives behind a shared pointer, so copies of one reader go on from the same place; a
  // second transfer needs a new call to start at 0.
  auto reader_of = [](std::string text) {
    auto pos = std::make_shared<std::size_t>(0);
    return [text, pos](std::span<char> buf) -> base::Result<std::size_t> {
      // At most 7 bytes a call, so the sender has to cope with reads that do not fill its buffer.
      // The text has 100,003 bytes: 14,286 full reads give 100,002, one more gives the last byte,
      // and the next returns 0.
      std::size_t n = std::min<std::size_t>({buf.size(), text.size() - *pos, 7});
      std::memcpy(buf.data(), text.data() + *pos, n);
      *pos += n;
      return n;
    };
  };
  std::string text(100'000, 'q');
  text += "end";
  // Without a declared size the length cannot be stated up front, so the body goes out chunked.
  ASSERT_TRUE(client.send(Request::post(peer->url("/chunked"), StreamBody{reader_of(text), std::nullopt, "text/plain"}))
                  .has_value());
  // A declared size is sent as content-length instead, and the empty type means no content-type
  // header at all.
  ASSERT_TRUE(client.send(Request::put(peer->url("/sized"), StreamBody{reader_of(text), text.size(), ""})).has_value());
  auto recs = peer->requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].body, text);
  EXPECT_EQ(recs[0].header("transfer-encoding"), "chunked");
  EXPECT_EQ(recs[0].header("content-type"), "text/plain");
  EXPECT_EQ(recs[1].body, text);
  EXPECT_EQ(recs[1].header("content-length"), std::to_string(text.size()));
  EXPECT_FALSE(recs[1].has_header("content-type"));
}

TEST(HttpBodies, ReaderFailuresAbortTheTransfer) {
  auto peer = start_peer();
  peer->set_default(CannedResponse::status_only(200));
  auto client = client_for(*peer);
  // Shorter than declared, failing, and overrunning readers.
  std::vector<BodyReader> readers = {
      [n = 0](std::span<char> b) mutable -> base::Result<std::size_t> {
        // Gives one byte and then reports the end, although 1000 were declared. Ending quietly
        // would leave the peer waiting for the other 999.
        if (n++ > 0) return 0;
        b[0] = 'x';
        return 1;
      },
      [](std::span<char>) -> base::Result<std::size_t> { return base::fail("disk gone"); },
      [](std::span<char> b) -> base::Result<std::size_t> { return b.size() + 1; },
  };
  for (auto& reader : readers) {
    auto r = client.send(Request::post(peer->url("/x"), StreamBody{reader, 1000, ""}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Aborted) << r.error().detail;
  }
  // The reader's own error text must come through unchanged, so the cause is not lost behind a
  // general message.
  auto failed = client.send(Request::post(peer->url("/x"), StreamBody{readers[1], 1000, ""}));
  EXPECT_EQ(failed.error().detail, "disk gone");
}

TEST(HttpBodies, SinkHeadCallbackAndLimits) {
  auto peer = start_peer();
  peer->on("GET", "/big", CannedResponse::pattern_stream(1 << 20));
  auto client = client_for(*peer);

  // The head comes before the body; the sink sees every byte in order.
  Request r1 = Request::get(peer->url("/big"));
  long head_status = 0;
  std::string head_length;
  std::uint64_t seen = 0;
  bool in_order = true;
  // Returning false refuses the transfer, so a body byte seen before the head would fail the send
  // itself.
  r1.on_head = [&](long status, const Headers& h) {
    head_status = status;
    head_length = h.get("content-length").value_or("");
    return seen == 0;
  };
  r1.sink = [&](std::string_view chunk) {
    // The expected byte is worked out from its position, and seen moves on with each one. The
    // count is checked separately below, since a stream cut short would still be in order.
    for (char c : chunk) in_order &= c == peers::pattern_byte(seen++);
    return true;
  };
  auto ok = client.send(std::move(r1));
  ASSERT_TRUE(ok.has_value());
  // With a sink set, the bytes go there and are not gathered in the response as well.
  EXPECT_TRUE(ok->body.empty());
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(head_length, std::to_string(1 << 20));
  EXPECT_EQ(seen, 1u << 20);
  EXPECT_TRUE(in_order);

  Request r2 = Request::get(peer->url("/big"));
  // A false from the sink, or from on_head further down, ends the transfer as Aborted; going over
  // a size limit has its own kind, TooLarge.
  r2.sink = [](std::string_view) { return false; };
  auto aborted = client.send(std::move(r2));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, Kind::Aborted);

  Request r3 = Request::get(peer->url("/big"));
  r3.on_head = [](long, const Headers&) { return false; };
  auto refused = client.send(std::move(r3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Aborted);

  Request r4 = Request::get(peer->url("/big"));
  r4.max_body_bytes = 1000;
  auto big = client.send(std::move(r4));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Kind::TooLarge);
}

TEST(HttpBodies, TheClientsBodyLimitStopsALongReplyEarly) {
  // 64 MiB sent chunked (no length to refuse up front); the peer counts
  // what it produced.
  std::atomic<std::uint64_t> produced{0};
  auto peer = start_peer();
  CannedResponse huge;
  huge.stream_size = 64ull << 20;
  huge.chunked = true;
  // Stores the end of the latest piece, which is the total produced so far. It is atomic because
  // the test may read it while the peer is still filling buffers.
  huge.stream_fill = [&](std::uint64_t offset, std::span<char> buffer) {
    std::memset(buffer.data(), 'x', buffer.size());
    produced.store(offset + buffer.size());
  };
  peer->on("GET", "/huge", huge);
  peer->on("GET", "/small", CannedResponse::pattern_stream(4000));
  auto options = peer->client_options();
  // The limit is 1 MiB, while the check below allows up to 16 MiB: the peer runs ahead by what the
  // buffers take, yet stays far from the full 64 MiB.
  options.max_body_bytes = 1 << 20;
  auto client = HttpClient::create(options).value();

  auto refused = client.send(Request::get(peer->url("/huge")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::TooLarge);
  // The transfer ended near the limit, not at the end of the reply (what
  // the socket buffers hold is the slack).
  EXPECT_LT(produced.load(), 16ull << 20);

  // A reply within the limit arrives whole; a request's own limit wins.
  EXPECT_EQ(client.send(Request::get(peer->url("/small"))).value().body.size(), 4000u);
  Request tight = Request::get(peer->url("/small"));
  tight.max_body_bytes = 1000;
  EXPECT_EQ(client.send(std::move(tight)).error().kind, Kind::TooLarge);
}

// ------------------------------------------------------------------ logging

TEST(HttpLogging, SecretsNeverReachTheLog) {
  auto peer = start_peer();
  peer->set_default(CannedResponse::status_only(200));
  std::mutex mu;
  std::string logged;
  // Collects the text of each record under a lock, as records may come from more than one thread.
  log::set_writer([&](const log::Record& r) {
    std::lock_guard g(mu);
    logged += std::string(r.message) + "\n";
  });
  auto client = client_for(*peer);
  // The secrets take different routes: the query string, the bearer helper, two headers given
  // through the ordinary header() call, and one marked by secret_header. The ordinary two carry no
  // mark, so they have to be recognised by name.
  auto r = client.send(Request::post(peer->url("/p?key=QUERYSECRET"), json_body(nlohmann::json{{"a", 1}}))
                           .bearer("BEARERSECRET")
                           .header("x-api-key", "APIKEYSECRET")
                           .header("Cookie", "COOKIESECRET")
                           .secret_header("X-Custom", "CUSTOMSECRET")
                           .header("X-Visible", "shown"));
  // A request that fails to connect is included, since a failure may be logged with its URL.
  auto refused = client.send(
      Request::get(fmt::format("http://127.0.0.1:{}/q?key=QUERYSECRET", closed_port())).bearer("BEARERSECRET"));
  // The writer holds references to mu and logged, so it must be removed before an ASSERT can
  // return and end their lives.
  log::set_writer({});
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(refused.has_value());
  for (const char* secret : {"QUERYSECRET", "BEARERSECRET", "APIKEYSECRET", "COOKIESECRET", "CUSTOMSECRET"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in:\n" << logged;
  // Shows that headers do get logged; without this, an empty log would pass the checks above.
  EXPECT_NE(logged.find("X-Visible=shown"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[redacted]"), std::string::npos);
  // ...while the peer did receive them.
  auto rec = peer->requests().at(0);
  EXPECT_EQ(rec.header("authorization"), "Bearer BEARERSECRET");
  EXPECT_EQ(rec.header("x-custom"), "CUSTOMSECRET");
  EXPECT_EQ(rec.query_param("key"), "QUERYSECRET");
}

// ------------------------------------------------------------------ sharing

TEST(HttpSharing, ConcurrentTransfersShareConnections) {
  auto peer = start_peer();
  peer->set_default(CannedResponse::text(200, "ok"));
  auto client = client_for(*peer);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // Each thread captures its own copy of the client and sends ten requests, hence the 80 good
  // answers expected.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, copy = client] {
      for (int i = 0; i < 10; ++i) {
        auto r = copy.send(Request::get(peer->url("/c")));
        if (r && r->status == 200 && r->body == "ok") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  // Copies share one cache: eight threads never need more than eight
  // connections, however many requests they make.
  std::set<int> ports;
  // The remote port differs between connections open at the same time, so the distinct ports stand
  // for the connections made.
  for (const auto& r : peer->requests()) ports.insert(r.remote_port);
  EXPECT_LE(ports.size(), 8u);

  // Sequential requests reuse one connection; a separate client has its own.
  peer->clear_requests();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(Request::get(peer->url("/c"))).has_value());
  // This client is made afresh, so it cannot pick up the connection kept by the first one; the
  // fourth request therefore comes from another port.
  ASSERT_TRUE(client_for(*peer).send(Request::get(peer->url("/c"))).has_value());
  auto recs = peer->requests();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].remote_port, recs[1].remote_port);
  EXPECT_EQ(recs[1].remote_port, recs[2].remote_port);
  EXPECT_NE(recs[2].remote_port, recs[3].remote_port);
}

// ------------------------------------------------------------------ memory

TEST(HttpStreaming, Streamed64MiBUploadAndDownloadKeepMemoryFlat) {
  constexpr std::uint64_t kSize = 64ull << 20;
  PeerOptions po;
  // The peer runs in this same process, so a recorded body of 64 MiB would count towards the
  // memory measured here.
  po.max_recorded_body = 0;  // the peer keeps only the size and digest
  auto peer = start_peer(po);
  peer->on("PUT", "/up", CannedResponse::status_only(200));
  peer->on("GET", "/down", CannedResponse::pattern_stream(kSize));
  auto client = client_for(*peer);
  // Warm up TLS and the allocator so the figure is the transfers' own.
  ASSERT_TRUE(client.send(Request::put(peer->url("/up"), BytesBody{"x", ""})).has_value());

  const long before = max_rss_kib();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::uint64_t offset = 0;
  StreamBody up{[&](std::span<char> buf) -> base::Result<std::size_t> {
                  // Computes the bytes from the offset instead of holding them, and hashes them as
                  // they leave. At the end kSize - offset is 0, so the reader returns 0. It refers
                  // to md and offset, which must outlive the send.
                  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kSize - offset));
                  for (std::size_t i = 0; i < n; ++i) buf[i] = peers::pattern_byte(offset + i);
                  EVP_DigestUpdate(md, buf.data(), n);
                  offset += n;
                  return n;
                },
                kSize, "application/octet-stream"};
  auto u = client.send(Request::put(peer->url("/up"), up));
  ASSERT_TRUE(u.has_value()) << u.error().detail;
  EXPECT_EQ(u->status, 200);
  // Read only after the send has returned, when the reader can no longer add to the digest.
  const std::string sent_digest = sha256_hex(md);
  EVP_MD_CTX_free(md);
  // The warm-up request is recorded too, so the upload is the last entry.
  auto rec = peer->requests().back();
  EXPECT_EQ(rec.body_size, kSize);
  EXPECT_EQ(rec.body_sha256, sent_digest);
  const long after_upload = max_rss_kib();

  std::uint64_t got = 0;
  bool in_order = true;
  Request down = Request::get(peer->url("/down"));
  down.sink = [&](std::string_view chunk) {
    // Checking each byte on arrival keeps the test from storing the download, which would spoil
    // the figure.
    for (char c : chunk) in_order &= c == peers::pattern_byte(got++);
    return true;
  };
  auto d = client.send(std::move(down));
  ASSERT_TRUE(d.has_value()) << d.error().detail;
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(in_order);
  const long after_download = max_rss_kib();

  std::printf("[ memory ] peak RSS growth: upload %ld KiB, download %ld KiB (64 MiB each)\n", after_upload - before,
              after_download - after_upload);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so peak RSS counts
  // every buffer ever freed; the bound only means something without it.
  std::printf("[ memory ] bound not checked under AddressSanitizer\n");
#else
  // The bound of 48 MiB is below the 64 MiB of one body, so a client that held either body whole
  // would exceed it. It is measured from before the upload and so covers both directions.
  EXPECT_LT(after_download - before, 48L * 1024);
#endif
}

}  // namespace
}  // namespace qova::net
