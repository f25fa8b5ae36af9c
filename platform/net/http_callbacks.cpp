// The libcurl callbacks of a transfer: the response's header blocks and
// body, and a streamed request body.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/ascii.h"
#include "platform/net/http.h"
#include "platform/net/http_internal.h"

namespace qova::net::http_detail {
namespace {

// Works on a view into the caller's bytes, so nothing is copied and the result lives only as long
// as they do. CR and LF are cut at the end only, where a header line has its terminator; an
// all-blank line becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Runs on_head at most once per transfer, because the flag is set before the callback is asked. On
// false the callers return 0 to libcurl, which ends the transfer, and aborted or too_large tells
// why.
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
  // A HEAD response may announce a length though no body follows, so it is exempt. With a limit of
  // 1000, a length of 1000 passes and 1001 is refused. A missing or unparsable length is left to
  // the running check in on_body.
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

}  // namespace

std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  // A status line opens a new block, so the headers of an earlier 1xx or redirect are dropped
  // here. "HTTP/1.1 404 Not Found" gives 404 from the digits after the first space.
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
    // A 3xx without Location, such as 304, cannot be followed and is therefore delivered as the
    // final response.
    if (t.following && t.status >= 300 && t.status <= 399 && t.block_headers.contains("location")) return len;
    return deliver_head(t) ? len : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.empty()) {
    // An obsolete folded continuation line.
    auto items = t.block_headers.items();
    // remove() drops every header of this name, so the loop puts the earlier ones back from the
    // copied list before the joined value is added last.
    Header last = items.back();
    t.block_headers.remove(last.name);
    for (std::size_t i = 0; i + 1 < items.size(); ++i)
      if (qova::base::iequals_ascii(items[i].name, last.name)) t.block_headers.add(items[i].name, items[i].value);
    t.block_headers.add(last.name, last.value + " " + std::string(content));
    return len;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  // Only the first colon separates, so a value such as "12:30" stays whole.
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
  // Checked before appending, so the collected body never passes the limit: 900 bytes held plus
  // 200 against 1000 is refused.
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
  // Never asks the reader for more than was declared: with size 10 and 8 sent, cap becomes 2. Once
  // nothing is left, 0 ends the body without another reader call.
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
  // With a declared size, an early 0 would leave the promised length unmet; without one it is the
  // normal end.
  if (*got == 0 && s.size && t.sent < *s.size) {
    t.aborted = true;
    t.abort_reason = "The request body ended before its declared size.";
    return CURL_READFUNC_ABORT;
  }
  t.sent += *got;
  return *got;
}

}  // namespace qova::net::http_detail
