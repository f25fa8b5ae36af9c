#include "platform/net/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/base/log.h"
#include "platform/net/endpoints.h"
#include "platform/net/url.h"

namespace qova::net {
namespace {

constexpr std::string_view kTarget = "qova_desktop_app_lib::net";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' ||
        c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' || c == '/' || c == '?' || c == '=' || c == '{' ||
        c == '}')
      return false;
  }
  return true;
}

bool valid_header_value(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

// ------------------------------------------------------------------ start-up

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl and OpenSSL write to sockets with plain write(); a peer that
    // closed its end must give EPIPE, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (!OSSL_PROVIDER_available(nullptr, "default") && OSSL_PROVIDER_load(nullptr, "default") == nullptr)
      log::error(kTarget, "the OpenSSL default provider could not be loaded");
  });
}

namespace {

// libcurl is opened at its first call (curl_library.cpp), so it is set up
// when the first client is made rather than at start-up.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLsslset set = curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    if (set != CURLSSLSET_OK && set != CURLSSLSET_TOO_LATE) log::error(kTarget, "libcurl has no OpenSSL backend");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) log::error(kTarget, "libcurl could not be initialised");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    log::info(kTarget, "TLS: libcurl {} with {}", info->version, info->ssl_version ? info->ssl_version : "no TLS");
  });
}

}  // namespace

// ------------------------------------------------------------------ client

struct HttpClient::Shared {
  ClientOptions options;
  // The trust store of every connection: the system's roots and the extra
  // CAs, built once (parsing the system bundle per connection is slow and
  // contended in OpenSSL 3).
  X509_STORE* trust = nullptr;
  // The system's roots enter `trust` once, before its first connection
  // (see with_system_roots): the process-wide flag for the shared store,
  // this client's own for a store with extra CAs.
  std::once_flag* roots_loaded = nullptr;
  std::once_flag own_roots_loaded;
  curl_slist* connect_to = nullptr;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
    curl_slist_free_all(connect_to);
    if (trust) X509_STORE_free(trust);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// An empty store with libcurl's verification flags; the system's roots
// are added by with_system_roots.
X509_STORE* new_trust_store() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// One store of system roots for every client without extra CAs. Returns a
// new reference.
X509_STORE* system_trust_store() {
  static X509_STORE* shared = new_trust_store();
  if (!shared || X509_STORE_up_ref(shared) != 1) return nullptr;
  return shared;
}
std::once_flag g_system_roots_loaded;

// Reading the system bundle takes tens of milliseconds, so it waits for the
// first TLS connection (on the thread that sends) instead of costing the
// thread that makes a client: the scheduler and error reporting make theirs
// on the main thread at start-up. Concurrent first connections wait for the
// one read.
void with_system_roots(const HttpClient::Shared& shared) {
  std::call_once(*shared.roots_loaded, [&] {
    X509_STORE_set_default_paths(shared.trust);
    ERR_clear_error();
  });
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
  auto* shared = static_cast<const HttpClient::Shared*>(user);
  with_system_roots(*shared);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), shared->trust);
  return CURLE_OK;
}

// Far above any bundle of roots; a larger file is not a CA file.
constexpr std::uint64_t kMaxCaFileBytes = 16u << 20;

base::Result<std::vector<X509*>> load_pem_certificates(const std::string& path) {
  auto pem = base::read_file(path, kMaxCaFileBytes);  // a FIFO or device is refused at once
  if (!pem) return base::fail(fmt::format("The CA file {} could not be opened.", path));
  std::vector<X509*> out;
  BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!in) return base::fail(fmt::format("The CA file {} could not be opened.", path));
  while (X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) out.push_back(c);
  BIO_free(in);
  ERR_clear_error();
  if (out.empty()) return base::fail(fmt::format("The CA file {} holds no certificate.", path));
  return out;
}

std::string mapping_entry(const HostMapping& m) {
  std::string address = m.address;
  if (address.find(':') != std::string::npos && !address.starts_with("[")) address = "[" + address + "]";
  return fmt::format("{}:{}:{}:{}", m.host, m.port, address, m.address_port);
}

// What is safe to log of a URL: scheme, host, port and path.
std::string loggable_url(const Url& u) { return u.origin() + u.path; }

struct Transfer {
  const Request* request = nullptr;
  Response response;
  long status = 0;        // of the block being read
  Headers block_headers;  // of the block being read
  bool head_delivered = false;
  bool following = false;
  bool aborted = false;
  bool too_large = false;
  std::string abort_reason;
  // Streamed request body bookkeeping.
  const StreamBody* stream = nullptr;
  std::uint64_t sent = 0;
};

bool deliver_head(Transfer& t) {
  if (t.head_delivered) return true;
  t.head_delivered = true;
  t.response.status = t.status;
  t.response.headers = t.block_headers;
  if (t.request->on_head && !t.request->on_head(t.status, t.response.headers)) {
    t.aborted = true;
    t.abort_reason = "The response was refused by the caller.";
    return false;
  }
  // A collected body that announces more than its limit is refused before
  // any of it is read.
  const Request& r = *t.request;
  if (r.max_body_bytes && !r.sink && r.method != Method::Head) {
    if (auto length = t.response.headers.get("Content-Length")) {
      if (auto n = qova::base::parse_decimal_u64(*length); n && *n > *r.max_body_bytes) {
        t.too_large = true;
        return false;
      }
    }
  }
  return true;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t.block_headers = Headers();
    t.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t.status = code;
    }
    return len;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // End of a header block: 1xx blocks and redirects being followed are
    // not the final response.
    if (t.status < 200) return len;
    if (t.following && t.status >= 300 && t.status <= 399 && t.block_headers.contains("location")) return len;
    return deliver_head(t) ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    // An obsolete folded continuation line.
    auto items = t.block_headers.items();
    Header last = items.back();
    t.block_headers.remove(last.name);
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
      if (qova::base::iequals_ascii(items[i].name, last.name)) t.block_headers.add(items[i].name, items[i].value);
    t.block_headers.add(last.name, last.value + " " + std::string(content));
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t.block_headers.add(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!deliver_head(t)) return 0;
  const Request& r = *t.request;
  if (r.sink) {
    if (!r.sink(std::string_view(data, len))) {
      t.aborted = true;
      t.abort_reason = "The response body was refused by the caller.";
      return 0;
    }
    return len;
  }
  if (r.max_body_bytes && t.response.body.size() + len > *r.max_body_bytes) {
    t.too_large = true;
    return 0;
  }
  t.response.body.append(data, len);
  return len;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t cap = size * n;
  const StreamBody& s = *t.stream;
  if (s.size) {
    std::uint64_t left = *s.size - t.sent;
    if (left == 0) return 0;
    if (left < cap) cap = static_cast<std::size_t>(left);
  }
  auto got = s.reader(std::span<char>(buffer, cap));
  if (!got) {
    t.aborted = true;
    t.abort_reason = got.error().message;
    return CURL_READFUNC_ABORT;
  }
  if (*got > cap) {
    t.aborted = true;
    t.abort_reason = "The request body reader overran its buffer.";
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && s.size && t.sent < *s.size) {
    t.aborted = true;
    t.abort_reason = "The request body ended before its declared size.";
    return CURL_READFUNC_ABORT;
  }
  t.sent += *got;
  return *got;
}

struct CurlCleanup {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  bool added = false;
  ~CurlCleanup() {
    if (multi && easy && added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

TransferError invalid(std::string why) { return TransferError{TransferError::Kind::InvalidRequest, std::move(why)}; }

}  // namespace

std::optional<std::string> curl_refusal(unsigned version_num, std::string_view version) {
  if (version_num >= kOldestCurlVersion) return std::nullopt;
  return fmt::format(
      "is version {}, older than 7.85.0, which this program needs to limit the protocols of its requests; no request "
      "will be sent",
      version);
}

base::Result<HttpClient> HttpClient::create(ClientOptions options) {
  install_crypto_provider();
  init_curl();
  auto shared = std::make_shared<Shared>();
  std::vector<std::string> ca_files;
  if (!options.ca_file.empty()) ca_files.push_back(options.ca_file);
  std::vector<HostMapping> mappings = options.host_map;
  if (options.use_endpoint_network) {
    const Endpoints& e = endpoints();
    if (!e.ca_file.empty()) ca_files.push_back(e.ca_file);
    mappings.insert(mappings.end(), e.host_map.begin(), e.host_map.end());
  }
  if (ca_files.empty()) {
    shared->trust = system_trust_store();
    shared->roots_loaded = &g_system_roots_loaded;
  } else {
    shared->trust = new_trust_store();
    shared->roots_loaded = &shared->own_roots_loaded;
    for (const auto& path : ca_files) {
      auto certs = QOVA_TRY(load_pem_certificates(path));
      for (X509* c : certs) {
        if (shared->trust) X509_STORE_add_cert(shared->trust, c);  // duplicates are ignored
        X509_free(c);
      }
      ERR_clear_error();
    }
  }
  if (!shared->trust) return base::fail("The TLS trust store could not be created.");
  for (const auto& m : mappings) {
    if (m.host.empty() || m.address.empty() || m.address_port == 0 ||
        m.host.find_first_of(": \r\n") != std::string::npos || m.address.find_first_of(" \r\n") != std::string::npos)
      return base::fail(fmt::format("The host mapping for \"{}\" is malformed.", m.host));
    shared->connect_to = curl_slist_append(shared->connect_to, mapping_entry(m).c_str());
  }
  for (const auto& h : options.default_headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return base::fail(fmt::format("The default header \"{}\" is malformed.", h.name));
  }
  shared->share = curl_share_init();
  if (!shared->share) return base::fail("The HTTP connection cache could not be created.");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  shared->options = std::move(options);
  return HttpClient(std::move(shared));
}

const ClientOptions& HttpClient::options() const { return shared_->options; }

namespace {

using K = TransferError::Kind;

// The URL as sent: http or https only, without its fragment.
std::expected<Url, TransferError> request_url(const std::string& text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(invalid("The URL is invalid: " + parsed.error().message + "."));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(invalid("Only http and https URLs can be requested."));
  parsed->fragment.reset();
  return std::move(*parsed);
}

// Headers: defaults, then the request's, which win by name.
std::expected<Headers, TransferError> request_headers(const ClientOptions& options, const Request& request) {
  Headers headers;
  for (const auto& h : options.default_headers)
    if (!request.headers.contains(h.name)) headers.add(h.name, h.value);
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return std::unexpected(invalid(fmt::format("The header \"{}\" is malformed.", h.name)));
    headers.add(h.name, h.value);
  }
  return headers;
}

// Sets an option the transfer's safety rests on (protocols, peer and host
// checks, the trust store, redirects): a libcurl that refuses one fails the
// request before anything is sent rather than sending it without the limit.
template <class V>
std::expected<void, TransferError> set_or_refuse(CURL* e, CURLoption option, V value, std::string_view what) {
  if (const CURLcode rc = curl_easy_setopt(e, option, value); rc != CURLE_OK)
    return std::unexpected(TransferError{
        TransferError::Kind::InvalidRequest,
        fmt::format("The request was not sent because libcurl could not {} ({}).", what, curl_easy_strerror(rc))});
  return {};
}

// Protocols, TLS, the connection cache, time-outs, redirects and the
// callbacks that fill `t`.
std::expected<void, TransferError> set_transfer_options(CURL* e, const HttpClient::Shared& sh, const Request& request,
                                                        const Url& url, const std::string& target, Transfer& t,
                                                        char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  QOVA_TRY(set_or_refuse(e, CURLOPT_PROTOCOLS_STR, "http,https", "limit the protocols to HTTP and HTTPS"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_REDIR_PROTOCOLS_STR, url.scheme == "https" ? "https" : "http,https",
                         "limit the protocols of redirects"));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_VERIFYPEER, 1L, "turn on the check of the server's certificate"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_VERIFYHOST, 2L, "turn on the check of the server's name"));
  curl_easy_setopt(e, CURLOPT_SHARE, sh.share);
  if (sh.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, sh.connect_to);
  // The client's own trust store replaces libcurl's per-connection load of
  // the system bundle; verification stays on whatever happens (an unset
  // store trusts nothing).
  QOVA_TRY(set_or_refuse(e, CURLOPT_CAINFO, nullptr, "set the trusted certificates"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_CAPATH, nullptr, "set the trusted certificates"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_CTX_FUNCTION, use_trust_store, "set the trusted certificates"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_CTX_DATA, &sh, "set the trusted certificates"));
  auto connect_timeout = request.connect_timeout.value_or(sh.options.connect_timeout);
  auto total_timeout = request.timeout.value_or(sh.options.timeout);
  if (connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  if (request.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed->window.count()));
  }
  QOVA_TRY(set_or_refuse(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L, "set the redirect policy"));
  if (request.follow_redirects)
    QOVA_TRY(set_or_refuse(e, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects), "limit the redirects"));
  if (!sh.options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, sh.options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  return {};
}

struct BodySetup {
  std::string content_type;     // of a bytes or streamed body
  bool curl_sets_type = false;  // multipart: libcurl writes the boundary type
};

// The method and the body.
std::expected<BodySetup, TransferError> set_method_and_body(CURL* e, CurlCleanup& c, const Request& request,
                                                            std::string_view method, Transfer& t) {
  BodySetup out;
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (request.method == Method::Head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body &&
             (request.method == Method::Get || request.method == Method::Delete || request.method == Method::Options)) {
    if (request.method != Method::Get) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data());
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (request.method != Method::Post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data());
    if (auto* b = std::get_if<BytesBody>(&request.body)) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b->data.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b->data.data());
      out.content_type = b->content_type;
    } else if (auto* s = std::get_if<StreamBody>(&request.body)) {
      if (!s->reader) return std::unexpected(invalid("The streamed request body has no reader."));
      t.stream = s;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, s->size ? static_cast<curl_off_t>(*s->size) : curl_off_t{-1});
      out.content_type = s->content_type;
    } else if (auto* m = std::get_if<MultipartBody>(&request.body)) {
      c.mime = curl_mime_init(e);
      for (const auto& p : m->parts) {
        curl_mimepart* part = curl_mime_addpart(c.mime);
        curl_mime_name(part, p.name.c_str());
        if (p.file_path) {
          if (curl_mime_filedata(part, p.file_path->c_str()) != CURLE_OK)
            return std::unexpected(invalid(fmt::format("The file of the part \"{}\" cannot be read.", p.name)));
          // filedata sets the file's own name; an explicit one (or none) wins.
          curl_mime_filename(part, p.filename ? p.filename->c_str() : nullptr);
        } else {
          curl_mime_data(part, p.data.data(), p.data.size());
          if (p.filename) curl_mime_filename(part, p.filename->c_str());
        }
        if (p.content_type) curl_mime_type(part, p.content_type->c_str());
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, c.mime);
      out.curl_sets_type = true;
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  }

  return out;
}

// The header list, with the content type a body needs and without the ones
// libcurl would add by itself.
void set_header_list(CURL* e, CurlCleanup& c, Headers& headers, const Request& request, const BodySetup& body) {
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  const bool method_has_body =
      request.method != Method::Head &&
      (has_body || request.method == Method::Post || request.method == Method::Put || request.method == Method::Patch);
  if (method_has_body && !body.curl_sets_type && !headers.contains("content-type")) {
    if (!body.content_type.empty()) headers.add("Content-Type", body.content_type);
  }
  for (const auto& h : headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    c.headers = curl_slist_append(c.headers, line.c_str());
  }
  if (method_has_body) {
    // libcurl would add a form Content-Type of its own to a POST and wait
    // for "100 Continue" before large bodies; neither is wanted.
    if (!body.curl_sets_type && !headers.contains("content-type"))
      c.headers = curl_slist_append(c.headers, "Content-Type:");
    if (!headers.contains("expect")) c.headers = curl_slist_append(c.headers, "Expect:");
  }
  if (c.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, c.headers);
}

// The request line and its headers, secrets redacted.
void log_request(std::string_view method, const std::string& log_url, const Headers& headers, const Request& request) {
  std::string names;
  for (const auto& h : headers) {
    bool secret = is_sensitive_header(h.name) ||
                  std::any_of(request.sensitive_headers.begin(), request.sensitive_headers.end(),
                              [&](const std::string& s) { return qova::base::iequals_ascii(s, h.name); });
    names += fmt::format(" {}={}", h.name, secret ? "[redacted]" : h.value);
  }
  log::debug(kTarget, "{} {}{}", method, log_url, names);
}

struct Outcome {
  bool cancelled = false;
  bool finished = false;
  CURLcode done = CURLE_OK;
};

// Runs the transfer on its private multi handle until it is done or the
// token is cancelled (the cancel wakes the wait).
Outcome run_transfer(CURLM* multi, const rt::CancelToken& cancel, char* errbuf) {
  Outcome o;
  rt::CancelRegistration wake = cancel.on_cancel([multi] { curl_multi_wakeup(multi); });
  while (true) {
    if (cancel.cancelled()) {
      o.cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      o.done = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      o.finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        o.done = msg->data.result;
        o.finished = true;
      }
    }
    if (o.finished || running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      o.done = CURLE_FAILED_INIT;
      snprintf(errbuf, CURL_ERROR_SIZE, "%s", curl_multi_strerror(mc));
      o.finished = true;
      break;
    }
  }
  return o;  // the wake-up callback is gone before the multi handle is
}

// The failure kind of a finished transfer's code; none for success.
std::optional<K> failure_kind(CURLcode done, CURL* e, const Url& url) {
  switch (done) {
    case CURLE_OK: return std::nullopt;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return K::Dns;
    case CURLE_COULDNT_CONNECT: return K::Connect;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connect_us = 0, app_us = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app_us);
      bool connected = connect_us > 0 && (url.scheme != "https" || app_us > 0);
      return connected ? K::Timeout : K::ConnectTimeout;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return K::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return K::InvalidRequest;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR: return K::Aborted;
    default: return K::Network;
  }
}

}  // namespace

HttpResult HttpClient::send(Request request, const rt::CancelToken& cancel) const {
  const Shared& sh = *shared_;
  const auto started = std::chrono::steady_clock::now();
  if (!request.max_body_bytes) request.max_body_bytes = sh.options.max_body_bytes;

  auto url = QOVA_TRY(request_url(request.url));
  const std::string target = url.to_string();
  const std::string log_url = loggable_url(url);
  const std::string_view method = method_name(request.method);
  auto headers = QOVA_TRY(request_headers(sh.options, request));

  CurlCleanup c;
  c.easy = curl_easy_init();
  c.multi = curl_multi_init();
  if (!c.easy || !c.multi) return std::unexpected(TransferError{K::Network, "The HTTP transfer could not be set up."});
  CURL* e = c.easy;

  Transfer t;
  t.request = &request;
  t.following = request.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  QOVA_TRY(set_transfer_options(e, sh, request, url, target, t, errbuf));
  auto body = QOVA_TRY(set_method_and_body(e, c, request, method, t));
  set_header_list(e, c, headers, request, body);
  log_request(method, log_url, headers, request);

  // The limit on idle connections kept in the (shared) cache is the multi
  // handle's; its default of 4 x transfers would close them at once.
  curl_multi_setopt(c.multi, CURLMOPT_MAXCONNECTS, 64L);
  if (curl_multi_add_handle(c.multi, e) != CURLM_OK)
    return std::unexpected(TransferError{K::Network, "The HTTP transfer could not be started."});
  c.added = true;
  const Outcome o = run_transfer(c.multi, cancel, errbuf);

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  auto fail = [&](K kind, std::string detail) -> HttpResult {
    log::debug(kTarget, "{} {} -> no response ({}) after {} ms", method, log_url, kind_name(kind), elapsed.count());
    return std::unexpected(TransferError{kind, std::move(detail)});
  };
  if (o.cancelled) return fail(K::Cancelled, "The request was cancelled.");
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(o.done));
  if (t.too_large) return fail(K::TooLarge, "The response body is larger than allowed.");
  if (t.aborted) return fail(K::Aborted, t.abort_reason);
  if (!o.finished) return fail(K::Network, "The transfer ended without a result.");
  if (auto kind = failure_kind(o.done, e, url)) return fail(*kind, detail);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  if (!t.head_delivered) {
    // No body and no blank line seen (HTTP/0.9 style or an odd server).
    t.status = status;
    t.head_delivered = true;
    t.response.headers = t.block_headers;
  }
  t.response.status = status;
  t.response.url = effective ? effective : target;
  log::debug(kTarget, "{} {} -> {} in {} ms", method, log_url, status, elapsed.count());
  return std::move(t.response);
}

}  // namespace qova::net
