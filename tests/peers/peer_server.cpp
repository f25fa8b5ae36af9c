/*
 * Runs a real HTTP or HTTPS server on loopback, records the requests that reach it and answers
 * them as the test arranged. For HTTPS, a process-wide test CA made on first use signs a new leaf
 * certificate per server. Catch-all library handlers pass requests to serve, which reads and
 * records the request, then takes the first matching route, else the next queued response, else
 * the fallback. One mutex guards this shared state, and its condition variable wakes both tests
 * waiting for requests and answers that are being held back. Stopping must release those held
 * answers before it joins the server thread.
 */
#include "peers/peer_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/net/url.h"
#include "support/wait_until.h"

namespace qova::peers {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// ---------------------------------------------------------------- TLS material

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// X509_add_ext stores its own copy, so the extension is freed here whether or not adding it
// worked.
bool add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer and issuer key make a self-signed root; otherwise the issuer's name and key are
// used. The san text is read only for a leaf. Null is returned when an extension or the signature
// fails.
X509Ptr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const std::string& san) {
  X509Ptr x(X509_new());
  if (!x) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes when encoded: a leading 0xFF becomes
  // 0x7F, whereas a set top bit would need an extra zero byte to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Validity starts an hour in the past to tolerate small clock differences, and ends seven days
  // (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Qova Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  // The "hash" key identifier is computed from the certificate's public key, so the key must be
  // set before this point.
  bool ok = add_ext(x.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            add_ext(x.get(), &ctx, NID_key_usage,
                    ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment") &&
            add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash");
  if (ok && !ca) {
    // "keyid:always" copies the issuer's subject key identifier and fails if there is none, which
    // is why the root gets one above too.
    ok = add_ext(x.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         add_ext(x.get(), &ctx, NID_subject_alt_name, san);
  }
  if (!ok) return nullptr;
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return x;
}

// Writes the certificate when one is given, otherwise the private key without encryption. The file
// is closed before ok is considered, and a failed close counts as failure because buffered data
// may only reach the disk then.
bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// Only the parse result matters; the buffer is sized for an IPv6 address, the larger of the two.
bool is_ip(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Keeps the CA key in memory and owns the folder holding ca.pem and the leaf files. Those paths
// stop being valid once the static holder is destroyed at process exit.
struct CaHolder {
  TestCa ca;
  std::string dir;
  KeyPtr key;
  X509Ptr cert;
  std::atomic<int> issued{0};
  ~CaHolder() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

CaHolder& ca_holder() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so servers started in parallel share one CA.
  static std::unique_ptr<CaHolder> holder = [] {
    auto owned = std::make_unique<CaHolder>();
    CaHolder& h = *owned;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qova-peers-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real folder name afterwards.
    if (!mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "peer kit: cannot make a temporary folder\n");
      std::abort();
    }
    h.dir = tmpl;
    h.key.reset(EVP_EC_gen("P-256"));
    if (h.key) h.cert = make_cert(h.key.get(), "Qova Test CA", nullptr, nullptr, true, "");
    h.ca.ca_file = h.dir + "/ca.pem";
    if (!h.key || !h.cert || !write_pem(h.ca.ca_file, h.cert.get(), nullptr)) {
      std::fprintf(stderr, "peer kit: cannot make the test CA\n");
      std::abort();
    }
    return owned;
  }();
  return *holder;
}

// The caller must pass 32 bytes; the result is 64 lowercase digits.
std::string sha256_hex(const unsigned char* digest) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// cpp-httplib adds these connection details to the header map itself. They were not sent by the
// client, so they are kept out of the record.
bool is_internal_header(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

constexpr const char* kHiddenContentType = "X-Qova-Peer-Hidden-Content-Type";

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
};

}  // namespace

// ---------------------------------------------------------------- TestCa

const TestCa& TestCa::shared() { return ca_holder().ca; }

base::Result<std::pair<std::string, std::string>> TestCa::issue(const std::vector<std::string>& names) const {
  CaHolder& h = ca_holder();
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  if (san.empty()) return base::fail("a certificate needs at least one name");
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail("cannot make a key");
  X509Ptr cert = make_cert(key.get(), names.front(), h.cert.get(), h.key.get(), false, san);
  if (!cert) return base::fail("cannot make a certificate");
  // The atomic counter gives each call its own file names, so parallel calls do not overwrite one
  // another's certificate.
  int n = h.issued.fetch_add(1);
  std::string cert_path = fmt::format("{}/leaf-{}.pem", h.dir, n);
  std::string key_path = fmt::format("{}/leaf-{}.key", h.dir, n);
  if (!write_pem(cert_path, cert.get(), nullptr) || !write_pem(key_path, nullptr, key.get()))
    return base::fail("cannot write the certificate files");
  return std::pair{cert_path, key_path};
}

// ---------------------------------------------------------------- RecordedRequest

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  // An absent header and an empty one look the same here; has_header tells them apart.
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  for (auto& [k, v] : net::parse_form(query))
    if (k == name) return v;
  return std::nullopt;
}

// With exceptions off, malformed text gives a discarded value, for which is_object() is false. A
// body longer than the recording limit is parsed from its kept part only.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::vector<std::pair<std::string, std::string>> RecordedRequest::form() const { return net::parse_form(body); }

// Works on the recorded bytes and stops at the first malformed or cut-off part, returning the
// parts completed so far. No boundary means an empty result.
std::vector<RecordedRequest::Part> RecordedRequest::multipart() const {
  std::vector<Part> parts;
  std::string ct = header("content-type");
  auto bpos = ct.find("boundary=");
  if (bpos == std::string::npos) return parts;
  std::string boundary = ct.substr(bpos + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // Quotes are removed after the cut at the semicolon, so that in boundary="abc"; x=y the closing
  // quote is the last character.
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) break;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, not to the data. An empty part
    // therefore has next equal to head_end + 4 and a length of 0.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    Part part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    std::size_t lstart = 0;
    while (lstart <= head.size()) {
      auto lend = head.find("\r\n", lstart);
      std::string line = head.substr(lstart, lend == std::string::npos ? std::string::npos : lend - lstart);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (iequals(name, "content-type")) part.content_type = value;
        if (iequals(name, "content-disposition")) {
          auto param = [&](std::string_view key) -> std::optional<std::string> {
            // The leading "; " stops a search for name from matching inside filename="a.png" when
            // that parameter comes first.
            std::string needle = fmt::format("; {}=\"", key);
            auto p = value.find(needle);
            if (p == std::string::npos) return std::nullopt;
            p += needle.size();
            auto q = value.find('"', p);
            return value.substr(p, q == std::string::npos ? std::string::npos : q - p);
          };
          part.name = param("name").value_or("");
          // The filename stays null when absent, which separates a plain field from a file sent
          // with an empty name.
          part.filename = param("filename");
        }
      }
      if (lend == std::string::npos) break;
      lstart = lend + 2;
    }
    parts.push_back(std::move(part));
    // Skips the line break so that pos is at the "--" of the next delimiter, as the loop expects.
    pos = next + 2;
  }
  return parts;
}

// ---------------------------------------------------------------- CannedResponse

CannedResponse CannedResponse::status_only(int status) {
  CannedResponse r;
  r.status = status;
  return r;
}

CannedResponse CannedResponse::text(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

CannedResponse CannedResponse::json(int status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  return r;
}

CannedResponse CannedResponse::json_value(int status, const nlohmann::json& body) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return json(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

CannedResponse CannedResponse::redirect(int status, std::string location) {
  CannedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

CannedResponse CannedResponse::hang_forever() {
  CannedResponse r;
  r.hang = true;
  return r;
}

CannedResponse CannedResponse::delayed(std::chrono::milliseconds delay, CannedResponse then) {
  then.delay = delay;
  return then;
}

CannedResponse CannedResponse::pattern_stream(std::uint64_t size) {
  CannedResponse r;
  r.content_type = "application/octet-stream";
  r.stream_size = size;
  // Each byte depends only on its absolute offset, so the stream is the same however it is split
  // into chunks, and a large size needs no large buffer.
  r.stream_fill = [](std::uint64_t offset, std::span<char> buffer) {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = pattern_byte(offset + i);
  };
  return r;
}

// Callable on temporaries only, for chaining. The result refers to that same temporary, so store
// it by value, not as a reference.
CannedResponse&& CannedResponse::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// ---------------------------------------------------------------- PeerServer

struct PeerServer::Impl {
  PeerOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::uint16_t port = 0;
  std::string ca_file;

  // Guards the members from routes down to stopped. The ones above are set up in start.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  std::deque<CannedResponse> queue;
  CannedResponse fallback = CannedResponse::status_only(404);
  std::vector<RecordedRequest> recorded;
  bool stopping = false;
  bool stopped = false;

  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
};

void PeerServer::Impl::serve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.remote_port = req.remote_port;
  // The target is split undecoded: "/a?x=1" gives path "/a" and query "x=1". Without a question
  // mark the whole target is the path.
  auto q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    if (is_internal_header(k)) continue;
    rec.headers.emplace_back(k == kHiddenContentType ? std::string("Content-Type") : k, v);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  auto take = [&](const char* data, std::size_t len) {
    EVP_DigestUpdate(md, data, len);
    rec.body_size += len;
    // Only the stored copy is limited; the size and digest cover the full body. With a limit of 10
    // and 8 bytes stored, a chunk of 5 adds 2 bytes to the copy and 5 to the size.
    std::size_t room = options.max_recorded_body > rec.body.size() ? options.max_recorded_body - rec.body.size() : 0;
    rec.body.append(data, std::min(room, len));
    return true;
  };
  if (reader)
    (*reader)([&](const char* data, std::size_t len) { return take(data, len); });
  else if (!req.body.empty())
    take(req.body.data(), req.body.size());
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md, digest, &dlen);
  EVP_MD_CTX_free(md);
  rec.body_sha256 = sha256_hex(digest);
  rec.received_at = std::chrono::steady_clock::now();

  Handler handler;
  std::optional<CannedResponse> answer;
  {
    std::lock_guard lock(mu);
    // Recording comes before answering, so a test can see a request whose answer hangs.
    recorded.push_back(rec);
    for (const auto& r : routes) {
      // A HEAD request may use a GET route. The first match in order of registration wins, so a
      // specific path must be registered before a prefix that covers it.
      if (r.method != rec.method && !(r.method == "GET" && rec.method == "HEAD")) continue;
      bool match = r.prefix ? rec.path.starts_with(r.path) : rec.path == r.path;
      if (match) {
        handler = r.handler;
        break;
      }
    }
    if (!handler) {
      // A queued response is used up only by a request that no route matched.
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      } else {
        answer = fallback;
      }
    }
  }
  cv.notify_all();
  // Runs without the lock, so a handler may call back into this server, for example to count
  // requests. Handlers can also run on several threads at once and must guard their own state.
  if (handler) answer = handler(rec);

  CannedResponse& a = *answer;
  // Both waits end early when the server stops; otherwise a hanging answer would hold its worker
  // thread and block the join.
  if (a.hang || a.delay.count() > 0) {
    std::unique_lock lock(mu);
    if (a.hang)
      cv.wait(lock, [&] { return stopping; });
    else
      cv.wait_for(lock, a.delay, [&] { return stopping; });
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (a.stream_fill && a.chunked) {
    auto fill = a.stream_fill;
    // The library calls the provider after serve has returned, so the lambda owns copies and a
    // shared buffer. For 100000 bytes it sends 65536, then 34464, and at offset 100000 it ends the
    // stream.
    res.set_chunked_content_provider(
        a.content_type.c_str(), [fill, size = a.stream_size, buf = std::make_shared<std::vector<char>>(64 * 1024)](
                                    std::size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          std::span<char> chunk(buf->data(), std::min<std::size_t>(size - offset, buf->size()));
          fill(offset, chunk);
          return sink.write(chunk.data(), chunk.size());
        });
  } else if (a.stream_fill) {
    auto fill = a.stream_fill;
    res.set_content_provider(static_cast<std::size_t>(a.stream_size), a.content_type.c_str(),
                             [fill, cut = a.cut_after, buf = std::make_shared<std::vector<char>>(64 * 1024)](
                                 std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Checked before each chunk, against the chunk's start. With a cut
                               // at 100000 in a 200000-byte stream, the chunks at 0 and 65536 go
                               // out and the one at 131072 is refused, though the headers
                               // announced the full size.
                               if (cut && offset >= *cut) return false;  // drops the connection
                               std::span<char> chunk(buf->data(), std::min(length, buf->size()));
                               fill(offset, chunk);
                               return sink.write(chunk.data(), chunk.size());
                             });
  } else if (!a.body.empty()) {
    res.set_content(a.body, a.content_type);
  }
}

base::Result<std::unique_ptr<PeerServer>> PeerServer::start(PeerOptions options) {
  // Applies to the whole process: writing to a connection the client has closed then returns an
  // error instead of killing the test program.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.tls) {
    std::vector<std::string> names = {"127.0.0.1", "::1", "localhost"};
    names.insert(names.end(), options.dns_names.begin(), options.dns_names.end());
    auto files = TestCa::shared().issue(names);
    if (!files) return std::unexpected(files.error());
    auto ssl = std::make_unique<httplib::SSLServer>(files->first.c_str(), files->second.c_str());
    if (!ssl->is_valid()) return base::fail("the HTTPS peer could not load its certificate");
    impl->server = std::move(ssl);
    impl->ca_file = TestCa::shared().ca_file;
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *impl->server;
  Impl* self = impl.get();
  // A connection occupies a worker while it is open, so hanging answers and idle keep-alive
  // connections need threads to spare. The library takes ownership of the pool.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_tcp_nodelay(true);             // no Nagle stall between head and body
  svr.set_keep_alive_max_count(100000);  // keep connections for reuse checks
  // cpp-httplib would take a multipart body apart before a handler sees it;
  // hide its type so the raw bytes are recorded, and restore the name there.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& r = const_cast<httplib::Request&>(req);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
      std::string value = it->second;
      r.headers.erase(it);
      r.headers.emplace(kHiddenContentType, value);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, nullptr); };
  auto with_reader = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    self->serve(req, res, &reader);
  };
  const std::string any = ".*";
  // Get handlers also receive HEAD requests. For methods with bodies, the reader forms let serve
  // take the data in pieces, and the plain forms cover requests for which the library offers no
  // reader.
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, plain);
  svr.Post(any, with_reader);
  svr.Put(any, plain);
  svr.Put(any, with_reader);
  svr.Patch(any, plain);
  svr.Patch(any, with_reader);
  svr.Delete(any, plain);
  svr.Delete(any, with_reader);

  // cpp-httplib listens with a backlog of 5: a burst of connects would see
  // SYNs dropped and retried a second later. Note the socket and widen the
  // backlog (listen() again on a listening socket only changes it).
  auto listen_fd = std::make_shared<int>(-1);
  // The callback is stored in the server and outlives this function, so the descriptor sits in
  // shared memory, not in a local variable.
  svr.set_socket_options([listen_fd](int fd) {
    httplib::default_socket_options(fd);
    *listen_fd = fd;
  });
  // Binding before the thread starts makes the system-chosen port known here.
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::fail("the peer could not bind 127.0.0.1");
  if (*listen_fd >= 0) ::listen(*listen_fd, 512);
  impl->port = static_cast<std::uint16_t>(port);
  impl->thread = std::thread([self] { self->server->listen_after_bind(); });
  // Returning only once the accept loop runs means that a stop called straight away finds a
  // running server.
  if (!qova::testing::wait_until([&] { return svr.is_running(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(1))) {
    svr.stop();
    impl->thread.detach();
    return base::fail("the peer did not start");
  }
  return std::unique_ptr<PeerServer>(new PeerServer(std::move(impl)));
}

PeerServer::PeerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerServer::~PeerServer() { stop(); }

// Repeated calls do nothing, so the destructor can follow an explicit stop. It must not be called
// from a handler: the join would wait for the very thread that is calling.
void PeerServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  // Wakes held answers first, since the server thread finishes only after its workers do.
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t PeerServer::port() const { return impl_->port; }
bool PeerServer::tls() const { return impl_->options.tls; }

std::string PeerServer::origin() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

std::string PeerServer::ca_file() const { return impl_->ca_file; }

net::HostMapping PeerServer::mapping(std::string host, std::uint16_t port) const {
  return net::HostMapping{std::move(host), port, "127.0.0.1", impl_->port};
}

net::ClientOptions PeerServer::client_options() const {
  net::ClientOptions o;
  o.ca_file = impl_->ca_file;
  // Maps the same names the certificate lists, so a client can use a real host name, reach this
  // server and still pass the certificate's name check.
  for (const auto& name : impl_->options.dns_names) o.host_map.push_back(mapping(name));
  o.use_endpoint_network = false;
  return o;
}

void PeerServer::on(std::string method, std::string path, Handler handler) {
  Route r;
  r.method = std::move(method);
  if (!path.empty() && path.back() == '*') {
    path.pop_back();
    r.prefix = true;
  }
  r.path = std::move(path);
  r.handler = std::move(handler);
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

void PeerServer::on(std::string method, std::string path, CannedResponse response) {
  // The response is copied for each request, so it can be served repeatedly, unlike one from
  // enqueue.
  on(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

void PeerServer::enqueue(CannedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

void PeerServer::set_default(CannedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(response);
}

// Returns a copy, so the caller can read it while new requests are being recorded.
std::vector<RecordedRequest> PeerServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::size_t PeerServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded.size();
}

// Counts requests since the last clear_requests and returns false on timeout. True means they were
// recorded, not that they have been answered.
bool PeerServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// Routes and queued responses stay; later waits count from zero again.
void PeerServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace qova::peers
