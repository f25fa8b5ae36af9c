// The values a request is made of: headers, bodies, the request itself,
// and the transfer's errors as sentences.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/json.h"
#include "platform/net/http.h"
#include "platform/net/url.h"

namespace qova::net {

// ------------------------------------------------------------------ headers

void Headers::add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }

// The new entry goes to the end of the list, even when it replaces one near the front. remove()
// must run first, since it still reads the name that add() then takes over.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

// Drops every entry of the name in any case and keeps the order of the rest; a name that is not
// present changes nothing.
void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return qova::base::iequals_ascii(h.name, name); });
}

// Returns a copy, so the result outlives later changes to the list. A header present with an empty
// value gives an empty string, not nullopt.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& h : items_)
    if (qova::base::iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

// For headers that may repeat, such as Set-Cookie: the values come in list order, and the result
// is empty when there is none.
std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : items_)
    if (qova::base::iequals_ascii(h.name, name)) out.push_back(h.value);
  return out;
}

bool is_sensitive_header(std::string_view name) {
  // The array size is written out, so it must grow with the list. Were it larger than the list,
  // the spare entries would be empty views and match an empty name.
  static constexpr std::array<std::string_view, 9> kNames = {
      "authorization", "proxy-authorization",  "cookie",        "set-cookie", "x-api-key", "x-goog-api-key",
      "x-auth-token",  "x-amz-security-token", "x-qova-session"};
  for (auto n : kNames)
    if (qova::base::iequals_ascii(n, name)) return true;
  return false;
}

// ------------------------------------------------------------------ bodies

MultipartPart MultipartPart::field(std::string name, std::string value) {
  // filename and content_type stay unset, which sets a plain field apart from a part made by
  // file().
  MultipartPart p;
  p.name = std::move(name);
  p.data = std::move(value);
  return p;
}

// The content is passed in memory; file_path stays unset, so data is what counts. To stream from
// disk, a caller sets file_path on the part itself.
MultipartPart MultipartPart::file(std::string name, std::string data, std::string filename, std::string content_type) {
  MultipartPart p;
  p.name = std::move(name);
  p.data = std::move(data);
  p.filename = std::move(filename);
  p.content_type = std::move(content_type);
  return p;
}

// An ordered_json keeps its keys in insertion order, so the body lists them as the caller added
// them.
BytesBody json_body(const nlohmann::ordered_json& value) { return BytesBody{base::dump(value), "application/json"}; }

// The explicit conversion picks the other overload; passing value unchanged would call this
// function again without end. It copies the whole document, and the keys keep the sorted order
// that nlohmann::json iterates in.
BytesBody json_body(const nlohmann::json& value) { return json_body(nlohmann::ordered_json(value)); }

BytesBody form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  return BytesBody{form_encode_pairs(fields), "application/x-www-form-urlencoded"};
}

// ------------------------------------------------------------------ request

std::string_view method_name(Method m) {
  // There is no default case, so a compiler can warn when a new Method is not handled. The return
  // after the switch serves only values outside the enum.
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Options: return "OPTIONS";
  }
  return "GET";
}

// The method is left at its default, Get, and the body at monostate, meaning none.
Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The body is taken by value and moved in, so a caller can hand over a large one without a copy.
// Left out, it is monostate.
Request Request::post(std::string url, Body body) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Request Request::put(std::string url, Body body) {
  Request r;
  r.method = Method::Put;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Request Request::del(std::string url) {
  Request r;
  r.method = Method::Delete;
  r.url = std::move(url);
  return r;
}

// The builder methods work on a temporary and return a reference to that same object, so the
// chain's result must be moved into a Request within the same expression. Adding a name twice
// keeps both entries.
Request&& Request::header(std::string name, std::string value) && {
  headers.add(std::move(name), std::move(value));
  return std::move(*this);
}

Request&& Request::secret_header(std::string name, std::string value) && {
  // The name is copied here before the next line moves it away; in the other order an emptied name
  // could be recorded and the value would lose its protection from the log.
  sensitive_headers.push_back(name);
  headers.add(std::move(name), std::move(value));
  return std::move(*this);
}

Request&& Request::bearer(std::string_view token) && {
  // set() rather than add(), so a second call replaces the token instead of leaving two
  // Authorization headers. The name is already in is_sensitive_header(), so it needs no entry in
  // sensitive_headers.
  headers.set("Authorization", "Bearer " + std::string(token));
  return std::move(*this);
}

Request&& Request::with_timeout(std::chrono::milliseconds total) && {
  // Zero counts as a set value and lifts the limit for this request; only an unset timeout falls
  // back to the client's.
  timeout = total;
  return std::move(*this);
}

// ------------------------------------------------------------------ errors

std::string_view kind_name(TransferError::Kind kind) {
  using K = TransferError::Kind;
  switch (kind) {
    case K::InvalidRequest: return "INVALID_REQUEST";
    case K::Dns: return "DNS";
    case K::Connect: return "CONNECT";
    case K::ConnectTimeout: return "CONNECT_TIMEOUT";
    case K::Tls: return "TLS";
    case K::Timeout: return "TIMEOUT";
    case K::Cancelled: return "CANCELLED";
    case K::Aborted: return "ABORTED";
    case K::TooLarge: return "TOO_LARGE";
    case K::Network: return "NETWORK";
  }
  return "NETWORK";
}

base::Error TransferError::to_error() const {
  // The detail becomes a sentence with a closing period: "Connection refused" turns into
  // "Connection refused.", while one that already ends in a period is unchanged. The kind travels
  // separately as the error's code, so callers need not parse the text.
  std::string sentence = detail.empty() ? std::string("The request got no response.") : detail;
  if (!sentence.empty() && sentence.back() != '.') sentence += '.';
  return base::Error(std::string(kind_name(kind)), std::move(sentence));
}

std::string_view reason_phrase(long status) {
  // The views point to string literals and stay valid for the life of the program.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace qova::net
