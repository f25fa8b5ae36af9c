// The easy handle of one request: its URL, headers, options, method and
// body. Every option the transfer's safety rests on is checked as it is set.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/log.h"
#include "platform/net/http.h"
#include "platform/net/http_internal.h"
#include "platform/net/url.h"

namespace qova::net::http_detail {
namespace {

TransferError invalid(std::string why) { return TransferError{TransferError::Kind::InvalidRequest, std::move(why)}; }

}  // namespace

// Refuses an empty name, control bytes, spaces, non-ASCII bytes and the separators listed here. A
// colon or line break inside a name would change where the header line splits: "X-Id" passes, "X
// Id" and "X:Id" do not.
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

// A CR or LF would end the header line and start another one, and a NUL would cut the C string
// that set_header_list hands to libcurl. An empty value passes and gets its own form there.
bool valid_header_value(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::expected<Url, TransferError> request_url(const std::string& text) {
  auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(invalid("The URL is invalid: " + parsed.error().message + "."));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(invalid("Only http and https URLs can be requested."));
  // A fragment is for the client alone and is not part of an HTTP request.
  parsed->fragment.reset();
  return std::move(*parsed);
}

// Client defaults go in first, each one skipped when the request names the same header, so the
// request's value replaces the default instead of joining it.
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

namespace {

// Sets an option the transfer's safety rests on (protocols, peer and host
// checks, the trust store, redirects): a libcurl that refuses one fails the
// request before anything is sent rather than sending it without the limit.
template <class V>
std::expected<void, TransferError> set_or_refuse(CURL* e, CURLoption option, V value, std::string_view what) {
  // curl_easy_setopt is variadic and does not convert its argument, so V must be exactly the type
  // the option expects: callers pass 1L, not 1. The text in what completes the sentence "libcurl
  // could not ...".
  if (const CURLcode rc = curl_easy_setopt(e, option, value); rc != CURLE_OK)
    return std::unexpected(TransferError{
        TransferError::Kind::InvalidRequest,
        fmt::format("The request was not sent because libcurl could not {} ({}).", what, curl_easy_strerror(rc))});
  return {};
}

}  // namespace

// libcurl copies the strings set here but keeps the bare pointers: errbuf, t, sh and the
// connect_to list must all outlive the transfer.
std::expected<void, TransferError> set_transfer_options(CURL* e, const HttpClient::Shared& sh, const Request& request,
                                                        const Url& url, const std::string& target, Transfer& t,
                                                        char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  QOVA_TRY(set_or_refuse(e, CURLOPT_PROTOCOLS_STR, "http,https", "limit the protocols to HTTP and HTTPS"));
  // A request that starts on https may only be redirected to https; one that starts on http may
  // move to either.
  QOVA_TRY(set_or_refuse(e, CURLOPT_REDIR_PROTOCOLS_STR, url.scheme == "https" ? "https" : "http,https",
                         "limit the protocols of redirects"));
  // Keeps libcurl from using signals for its timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_VERIFYPEER, 1L, "turn on the check of the server's certificate"));
  // The value 2 requires the certificate to carry the host's name.
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_VERIFYHOST, 2L, "turn on the check of the server's name"));
  curl_easy_setopt(e, CURLOPT_SHARE, sh.share);
  if (sh.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, sh.connect_to);
  // The client's own trust store replaces libcurl's per-connection load of
  // the system bundle; verification stays on whatever happens (an unset
  // store trusts nothing).
  QOVA_TRY(set_or_refuse(e, CURLOPT_CAINFO, nullptr, "set the trusted certificates"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_CAPATH, nullptr, "set the trusted certificates"));
  // use_trust_store runs when libcurl prepares a TLS connection and gets sh through the next
  // option. It loads the system roots on first use and puts the client's store into the SSL
  // context.
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_CTX_FUNCTION, use_trust_store, "set the trusted certificates"));
  QOVA_TRY(set_or_refuse(e, CURLOPT_SSL_CTX_DATA, &sh, "set the trusted certificates"));
  // A value in the request wins over the client's, even a zero. Zero or less leaves the option
  // unset, so libcurl's own default applies: no limit for the whole transfer, but still a limit
  // for connecting.
  auto connect_timeout = request.connect_timeout.value_or(sh.options.connect_timeout);
  auto total_timeout = request.timeout.value_or(sh.options.timeout);
  if (connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  if (request.low_speed) {
    // The transfer fails with CURLE_OPERATION_TIMEDOUT once it stays below this speed for the
    // whole window, which libcurl reads as seconds.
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

// Picks one of three forms: HEAD, a request without a body, or libcurl's POST machinery under the
// wanted method name. A DELETE with a body takes the third form, one without it the second. Only
// method.data() is passed on, so method must view null-terminated text. The request must outlive
// the transfer, because body bytes and the stream are used in place.
std::expected<BodySetup, TransferError> set_method_and_body(CURL* e, CurlCleanup& c, const Request& request,
                                                            std::string_view method, Transfer& t) {
  BodySetup out;
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (request.method == Method::Head) {
    // A HEAD request sends no body, even if the request holds one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body &&
             (request.method == Method::Get || request.method == Method::Delete || request.method == Method::Options)) {
    // GET is what a fresh easy handle does anyway, so it needs no option.
    if (request.method != Method::Get) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data());
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (request.method != Method::Post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.data());
    if (auto* b = std::get_if<BytesBody>(&request.body)) {
      // Without an explicit size libcurl would measure the data with strlen and stop at the first
      // zero byte.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b->data.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b->data.data());
      out.content_type = b->content_type;
    } else if (auto* s = std::get_if<StreamBody>(&request.body)) {
      if (!s->reader) return std::unexpected(invalid("The streamed request body has no reader."));
      // Gives on_read its source through t; this points into request.body.
      t.stream = s;
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      // With -1 the length is unknown, and libcurl uses chunked encoding on HTTP/1.1.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, s->size ? static_cast<curl_off_t>(*s->size) : curl_off_t{-1});
      out.content_type = s->content_type;
    } else if (auto* m = std::get_if<MultipartBody>(&request.body)) {
      // Stored in c, not in a local, because libcurl reads the parts during the transfer and an
      // early return below must not lose them.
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
      // Only libcurl knows the boundary it generates, so set_header_list must not add a
      // Content-Type from the body.
      out.curl_sets_type = true;
    } else {
      // A POST, PUT or PATCH without a body sends an explicit empty one. With no fields set,
      // libcurl would ask its read callback for data, which by default reads standard input.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  }

  return out;
}

// Needs the result of set_method_and_body. A Content-Type taken from the body is added to headers
// itself, so the caller's copy shows it afterwards.
void set_header_list(CURL* e, CurlCleanup& c, Headers& headers, const Request& request, const BodySetup& body) {
  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  const bool method_has_body =
      request.method != Method::Head &&
      (has_body || request.method == Method::Post || request.method == Method::Put || request.method == Method::Patch);
  if (method_has_body && !body.curl_sets_type && !headers.contains("content-type")) {
    if (!body.content_type.empty()) headers.add("Content-Type", body.content_type);
  }
  for (const auto& h : headers) {
    // libcurl takes "Name:" as an order to drop the header; "Name;" is its form for sending one
    // with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    c.headers = curl_slist_append(c.headers, line.c_str());
  }
  if (method_has_body) {
    // libcurl would add a form Content-Type of its own to a POST and wait
    // for "100 Continue" before large bodies; neither is wanted.
    if (!body.curl_sets_type && !headers.contains("content-type"))
      c.headers = curl_slist_append(c.headers, "Content-Type:");
    // A name with nothing after the colon removes libcurl's own header. An Expect set by the
    // caller is kept.
    if (!headers.contains("expect")) c.headers = curl_slist_append(c.headers, "Expect:");
  }
  if (c.headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, c.headers);
}

void log_request(std::string_view method, const std::string& log_url, const Headers& headers, const Request& request) {
  std::string names;
  for (const auto& h : headers) {
    // Values are logged unless the name is sensitive in general or listed by the request, compared
    // without regard to case. log_url is printed as given, so the caller must already have removed
    // what should not be logged.
    bool secret = is_sensitive_header(h.name) ||
                  std::any_of(request.sensitive_headers.begin(), request.sensitive_headers.end(),
                              [&](const std::string& s) { return qova::base::iequals_ascii(s, h.name); });
    names += fmt::format(" {}={}", h.name, secret ? "[redacted]" : h.value);
  }
  log::debug(kTarget, "{} {}{}", method, log_url, names);
}

}  // namespace qova::net::http_detail
