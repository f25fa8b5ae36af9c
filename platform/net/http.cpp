/*
 * Creates HTTP clients and sends single requests through libcurl. A client holds one shared block
 * with its options, trust settings, host mappings and a libcurl share handle, set up once in
 * create() and read by each send(). Every send() makes its own easy and multi handles and keeps
 * its transfer state in locals, so requests have only that block in common. Failures are sorted
 * into kinds after the transfer, from the most specific cause to libcurl's own result code.
 */
#include "platform/net/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/net/endpoints.h"
#include "platform/net/http_internal.h"
#include "platform/net/url.h"

namespace qova::net {

using http_detail::CurlCleanup;
using http_detail::failure_kind;
using http_detail::init_curl;
using http_detail::kTarget;
using http_detail::log_request;
using http_detail::Outcome;
using http_detail::request_headers;
using http_detail::request_url;
using http_detail::run_transfer;
using http_detail::set_header_list;
using http_detail::set_method_and_body;
using http_detail::set_transfer_options;
using http_detail::set_up_trust;
using http_detail::Transfer;
using http_detail::valid_header_name;
using http_detail::valid_header_value;
using K = TransferError::Kind;

// ------------------------------------------------------------------ client

namespace {

// libcurl calls this pair around its use of shared data. The kind of data indexes the lock array
// directly, so the array must cover each kind that is shared. The access mode is ignored, so
// readers exclude one another too.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Builds an entry in libcurl's connect-to form, host:port:address:port. Colons separate the parts,
// so an IPv6 address gets brackets: api.example.com 443 to ::1 8443 becomes
// "api.example.com:443:[::1]:8443".
std::string mapping_entry(const HostMapping& m) {
  std::string address = m.address;
  if (address.find(':') != std::string::npos && !address.starts_with("[")) address = "[" + address + "]";
  return fmt::format("{}:{}:{}:{}", m.host, m.port, address, m.address_port);
}

// What is safe to log of a URL: scheme, host, port and path.
std::string loggable_url(const Url& u) { return u.origin() + u.path; }

}  // namespace

// The number packs major, minor and patch into a byte each, 7.85.0 being 0x075500, so a plain
// comparison orders versions. No value means the version is accepted; the text otherwise continues
// a sentence that begins with the library's name.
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
    // This call fixes the process-wide endpoints, so install_endpoints has to run before the first
    // client that uses them is created.
    const Endpoints& e = endpoints();
    if (!e.ca_file.empty()) ca_files.push_back(e.ca_file);
    mappings.insert(mappings.end(), e.host_map.begin(), e.host_map.end());
  }
  QOVA_TRY(set_up_trust(*shared, ca_files));
  for (const auto& m : mappings) {
    // A colon in the host would shift the parts of the entry, so it is refused; in the address it
    // is allowed, since mapping_entry adds brackets.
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
  // The lock functions and their user pointer are in place before any data is shared. The raw
  // pointer stays valid when the client is moved, because only the shared_ptr moves and not the
  // block it owns.
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Moved only now, as the steps above still read options.
  shared->options = std::move(options);
  return HttpClient(std::move(shared));
}

const ClientOptions& HttpClient::options() const { return shared_->options; }

HttpResult HttpClient::send(Request request, const rt::CancelToken& cancel) const {
  const Shared& sh = *shared_;
  const auto started = std::chrono::steady_clock::now();
  // A request without a limit of its own takes the client's. The request was passed by value, so
  // the caller's object is not changed.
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
  // The transfer state points at the local request, which therefore has to stay in place until the
  // transfer has ended.
  t.request = &request;
  t.following = request.follow_redirects;
  char errbuf[CURL_ERROR_SIZE] = {0};
  QOVA_TRY(set_transfer_options(e, sh, request, url, target, t, errbuf));
  // Comes before the header list, which needs the body result.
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
  // The order decides what the caller is told. Cancellation and the flags in t name the cause more
  // exactly than libcurl's code, so they are tested first; o.finished is tested before o.done is
  // interpreted.
  if (o.cancelled) return fail(K::Cancelled, "The request was cancelled.");
  // The error buffer holds the more detailed message but can stay empty, in which case the general
  // text for the code is used.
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
  // After redirects this is the last address reached, not the one requested. The pointer belongs
  // to the easy handle, so its text is copied before the handle is cleaned up.
  t.response.url = effective ? effective : target;
  log::debug(kTarget, "{} {} -> {} in {} ms", method, log_url, status, elapsed.count());
  // A member of a local is not moved implicitly; without the move the whole response would be
  // copied.
  return std::move(t.response);
}

}  // namespace qova::net
