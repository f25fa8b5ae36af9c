#pragma once
// The HTTP client of the application, over libcurl with OpenSSL 3.
//
// Guarantees:
//  - TLS peer and host verification are always on; there is no switch to
//    turn them off. Extra trust anchors come from ClientOptions::ca_file.
//  - Redirects are not followed unless the request asks for it: any status,
//    3xx included, comes back as a Response.
//  - A transfer that got no HTTP response (refused, DNS, TLS, time-out,
//    cancel, ...) is a TransferError, never a Response.
//  - send() blocks the calling thread; a cancel of its token ends the
//    transfer within milliseconds (curl_multi_wakeup, not the progress
//    callback).
//  - Values of sensitive headers (Authorization, Cookie, x-api-key, ... and
//    any the request names) are never logged. Query strings are never
//    logged either (they may carry keys).
//  - Only http and https URLs are accepted.
//
// Threading: an HttpClient is a cheap, copyable handle; copies share one
// connection cache (connections, DNS and TLS sessions) and may send from
// any number of threads at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"

namespace qova::net {

// Installs OpenSSL 3 as the TLS crypto provider of the process. Call first
// thing at start-up, before any thread is started or any network use. A
// second call does nothing. libcurl is set up when the first client is made.
void install_crypto_provider();

// ---------------------------------------------------------------- headers

struct Header {
  std::string name;
  std::string value;
};

// An ordered header list; names compare case-insensitively.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> init) : items_(init) {}

  void add(std::string name, std::string value);  // keeps earlier ones
  void set(std::string name, std::string value);  // replaces all of that name
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;  // first one
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Header>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<Header> items_;
};

// True for headers whose values never reach a log: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, x-api-key, x-goog-api-key,
// x-auth-token, x-amz-security-token, x-qova-session (any case).
bool is_sensitive_header(std::string_view name);

// ---------------------------------------------------------------- bodies

// Fills `buffer` with the next bytes of a streamed request body; returns
// how many (0 at the end) or an error, which aborts the transfer.
using BodyReader = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// Receives the response body in chunks as it arrives; return false to abort
// the transfer (TransferError::Kind::Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;

// Called once when the final response's status and headers have arrived,
// before any of its body; return false to abort (Kind::Aborted).
using HeadCallback = std::function<bool(long status, const Headers& headers)>;

struct MultipartPart {
  std::string name;
  std::string data;                         // the bytes, unless file_path is set
  std::optional<std::string> file_path;     // streamed from this file instead
  std::optional<std::string> filename;      // filename="..." in the disposition
  std::optional<std::string> content_type;  // the part's Content-Type

  static MultipartPart field(std::string name, std::string value);
  static MultipartPart file(std::string name, std::string data, std::string filename, std::string content_type);
};

struct StreamBody {
  BodyReader reader;
  std::optional<std::uint64_t> size;  // Content-Length; chunked when absent
  std::string content_type;           // empty: no Content-Type header
};

struct BytesBody {
  std::string data;
  std::string content_type;  // empty: no Content-Type header
};

struct MultipartBody {
  std::vector<MultipartPart> parts;  // multipart/form-data, boundary by curl
};

using Body = std::variant<std::monostate, BytesBody, StreamBody, MultipartBody>;

// Body helpers.
// Compact JSON, Content-Type "application/json". Invalid UTF-8 in strings
// becomes U+FFFD rather than throwing.
BytesBody json_body(const nlohmann::json& value);
BytesBody json_body(const nlohmann::ordered_json& value);
// Form body "k=v&..." in the given order, "application/x-www-form-urlencoded".
BytesBody form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// ---------------------------------------------------------------- request

enum class Method { Get, Head, Post, Put, Patch, Delete, Options };
std::string_view method_name(Method m);  // "GET", ...

// The standard reason phrase of an HTTP status: "Not Found" for 404; ""
// for codes without one.
std::string_view reason_phrase(long status);

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute http(s) URL
  Headers headers;
  // Further header names, beyond is_sensitive_header(), never to be logged.
  std::vector<std::string> sensitive_headers;
  Body body;

  // Override the client's time-outs for this request (zero: no limit).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  // Abort (Kind::Timeout) when fewer than `bytes_per_second` move for
  // `window` in a row, at any stage of the transfer.
  struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds window{60};
  };
  std::optional<LowSpeed> low_speed;

  bool follow_redirects = false;
  int max_redirects = 10;

  // Streaming of the response: with a sink, Response::body stays empty.
  BodySink sink;
  HeadCallback on_head;
  // Collected bodies larger than this abort the transfer (Kind::TooLarge).
  std::optional<std::size_t> max_body_bytes;

  static Request get(std::string url);
  static Request post(std::string url, Body body = {});
  static Request put(std::string url, Body body = {});
  static Request del(std::string url);

  Request&& header(std::string name, std::string value) &&;
  // A header whose value is never logged (even if its name is not sensitive).
  Request&& secret_header(std::string name, std::string value) &&;
  Request&& bearer(std::string_view token) &&;  // Authorization: Bearer <token>, sensitive
  Request&& with_timeout(std::chrono::milliseconds total) &&;
};

// ---------------------------------------------------------------- result

struct Response {
  long status = 0;
  Headers headers;   // the final response's headers
  std::string body;  // empty when a sink took it
  std::string url;   // the URL that answered (after redirects if followed)

  bool ok() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
};

// No HTTP response arrived.
struct TransferError {
  enum class Kind {
    InvalidRequest,  // bad URL or options; nothing was sent
    Dns,             // host name could not be resolved
    Connect,         // refused, unreachable, reset before a response
    ConnectTimeout,  // the connect time-out passed (TCP or TLS handshake)
    Tls,             // handshake or certificate verification failed
    Timeout,         // the total time-out passed
    Cancelled,       // the token was cancelled
    Aborted,         // a reader, sink or head callback stopped the transfer
    TooLarge,        // the body passed max_body_bytes
    Network,         // any other failure on the wire (send/receive, protocol)
  };
  Kind kind = Kind::Network;
  std::string detail;  // libcurl's message; names the host, never the query

  // The error as a base::Error with code = kind_name(kind).
  base::Error to_error() const;
};
std::string_view kind_name(TransferError::Kind kind);  // "DNS", "CONNECT", ...

using HttpResult = std::expected<Response, TransferError>;

// The oldest libcurl this program runs with: 7.85.0, the first with the
// protocol-string options that limit what a transfer and its redirects may
// speak. libcurl is refused when it is opened if it is older (the reason
// then goes to standard error and every request fails as without libcurl).
inline constexpr unsigned kOldestCurlVersion = 0x075500;
// Why the libcurl of `version_num` (its text `version`) is refused; none
// when it will do.
std::optional<std::string> curl_refusal(unsigned version_num, std::string_view version);

#if defined(QOVA_TEST_BUILD) && QOVA_TEST_BUILD
namespace testing {
// Makes every later curl_easy_setopt of `option` fail as an option unknown
// to libcurl; 0 ends it.
void refuse_curl_option(int option);
}  // namespace testing
#endif

// ---------------------------------------------------------------- client

// Serve `host:port` from `address:address_port` (CURLOPT_CONNECT_TO): the URL,
// Host header and certificate name check stay those of `host`.
struct HostMapping {
  std::string host;
  std::uint16_t port = 443;
  std::string address;  // "127.0.0.1"
  std::uint16_t address_port = 0;

  bool operator==(const HostMapping&) const = default;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};  // zero: libcurl's default
  std::chrono::milliseconds timeout{0};               // total; zero: no limit
  // A PEM file of extra trust anchors, added to the system's roots.
  std::string ca_file;
  std::vector<HostMapping> host_map;
  std::string user_agent;   // empty: no User-Agent header
  Headers default_headers;  // sent with every request (request headers win)
  // The limit of collected bodies for requests that set no max_body_bytes
  // of their own (none: no limit).
  std::optional<std::size_t> max_body_bytes;
  // Also apply the process endpoints' ca_file and host_map (which are only
  // ever non-empty in the test build). Unit tests may turn this off.
  bool use_endpoint_network = true;
};

class HttpClient {
 public:
  // Fails only when ca_file cannot be read or holds no certificate, or a
  // host mapping is malformed.
  static base::Result<HttpClient> create(ClientOptions options = {});

  // Blocks until the transfer ends. Cancelling `cancel` ends it promptly
  // with Kind::Cancelled.
  HttpResult send(Request request, const rt::CancelToken& cancel = rt::CancelToken::never()) const;

  const ClientOptions& options() const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qova::net
