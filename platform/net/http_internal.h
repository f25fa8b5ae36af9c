#pragma once
// Private to platform/net: the pieces the HTTP client is made of. A client
// (http.cpp) owns a Shared: its options, its trust store (http_trust.cpp)
// and its connection cache. Each send sets up a libcurl easy handle
// (http_setup.cpp) whose callbacks fill a Transfer (http_callbacks.cpp),
// and runs it on a private multi handle until it ends (http_run.cpp).
#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/net/url.h"
#include "platform/rt/cancel.h"

namespace qova::net {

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

namespace http_detail {

inline constexpr std::string_view kTarget = "qova_desktop_app_lib::net";

// ------------------------------------------------------------------ start-up and trust (http_trust.cpp)

// Sets libcurl up once, with OpenSSL as its TLS backend.
void init_curl();

// The client's trust store: the one shared store of the system's roots
// when `ca_files` is empty, else a store of its own with the system's
// roots and the certificates of `ca_files`.
base::Result<void> set_up_trust(HttpClient::Shared& shared, const std::vector<std::string>& ca_files);

// CURLOPT_SSL_CTX_FUNCTION: the connection trusts the store of the
// HttpClient::Shared in `user`.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user);

// ------------------------------------------------------------------ the transfer's callbacks (http_callbacks.cpp)

// What the callbacks of one transfer fill in.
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

// CURLOPT_HEADERFUNCTION: collects each header block and hands the final
// one to the request's on_head.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user);
// CURLOPT_WRITEFUNCTION: the response body, to the request's sink or
// collected within its limit.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
// CURLOPT_READFUNCTION: a streamed request body from its reader.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user);

// ------------------------------------------------------------------ the easy handle (http_setup.cpp)

// The libcurl handles and lists of one transfer, freed when it ends.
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

// A header name is an HTTP token; a value holds no CR, LF or NUL.
bool valid_header_name(std::string_view n);
bool valid_header_value(std::string_view v);

// The URL as sent: http or https only, without its fragment.
std::expected<Url, TransferError> request_url(const std::string& text);

// Headers: defaults, then the request's, which win by name.
std::expected<Headers, TransferError> request_headers(const ClientOptions& options, const Request& request);

// Protocols, TLS, the connection cache, time-outs, redirects and the
// callbacks that fill `t`.
std::expected<void, TransferError> set_transfer_options(CURL* e, const HttpClient::Shared& sh, const Request& request,
                                                        const Url& url, const std::string& target, Transfer& t,
                                                        char* errbuf);

// What the body set-up leaves for the header list.
struct BodySetup {
  std::string content_type;     // of a bytes or streamed body
  bool curl_sets_type = false;  // multipart: libcurl writes the boundary type
};

// The method and the body.
std::expected<BodySetup, TransferError> set_method_and_body(CURL* e, CurlCleanup& c, const Request& request,
                                                            std::string_view method, Transfer& t);

// The header list, with the content type a body needs and without the ones
// libcurl would add by itself.
void set_header_list(CURL* e, CurlCleanup& c, Headers& headers, const Request& request, const BodySetup& body);

// The request line and its headers, secrets redacted.
void log_request(std::string_view method, const std::string& log_url, const Headers& headers, const Request& request);

// ------------------------------------------------------------------ running it (http_run.cpp)

// How the run of a transfer ended.
struct Outcome {
  bool cancelled = false;
  bool finished = false;
  CURLcode done = CURLE_OK;
};

// Runs the transfer on its private multi handle until it is done or the
// token is cancelled (the cancel wakes the wait).
Outcome run_transfer(CURLM* multi, const rt::CancelToken& cancel, char* errbuf);

// The failure kind of a finished transfer's code; none for success.
std::optional<TransferError::Kind> failure_kind(CURLcode done, CURL* e, const Url& url);

}  // namespace http_detail
}  // namespace qova::net
