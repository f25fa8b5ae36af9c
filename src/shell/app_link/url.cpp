/*
 * Turns link text into a LinkUrl and back. parse_link cleans the input, reads the scheme, cuts off
 * the fragment and then the query, and chooses by what is left: no leading slash gives an opaque
 * path, two slashes an authority and perhaps a path, one slash a path alone. The helpers fill the
 * LinkUrl being built and percent-encode its text as they store it, so href() only joins parts and
 * encodes nothing itself.
 */
#include "src/shell/app_link/url.h"

#include <algorithm>
#include <array>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"
#include "platform/net/url.h"

namespace qova_desktop_app_lib::app_link {
namespace {

using qova::base::fail;
using qova::base::Result;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The percent-encode sets of the standard, as byte predicates. Bytes of
// multi-byte UTF-8 sequences (>= 0x80) are in every set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Leaves '`' alone, unlike the fragment set. The path and userinfo sets build on this one, so a
// character added here is encoded there too.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Works on single bytes, so U+00E9 (bytes C3 A9) becomes "%C3%A9". '%' is in none of the sets, so
// existing escapes pass through and encoding a text twice changes nothing more.
template <class InSet>
void encode_into(std::string& out, std::string_view bytes, InSet in_set) {
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      qova::base::append_hex(out, c, true);
    } else {
      out += ch;
    }
  }
}

// Compares exactly, so the scheme must already be lower-cased.
bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

bool single_dot(std::string_view s) { return s == "." || qova::base::iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || qova::base::iequals_ascii(s, ".%2e") || qova::base::iequals_ascii(s, "%2e.") ||
         qova::base::iequals_ascii(s, "%2e%2e");
}

// Strips leading/trailing C0 controls and spaces, removes tabs and
// newlines, and repairs invalid UTF-8.
std::string clean_input(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  // Removal can join bytes that a tab or newline kept apart, so the UTF-8 repair has to come after
  // it.
  for (std::size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out += raw[i];
  return qova::base::to_valid_utf8(out);
}

Result<void> parse_authority(std::string_view auth, LinkUrl& url) {
  std::string_view hostport = auth;
  // The last '@' ends the credentials: "a@b@h" gives the username "a%40b" and the host "h".
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    hostport = auth.substr(at + 1);
    if (hostport.empty()) return fail("The link has credentials but no host.");
    bool password = false;
    for (char c : info) {
      // Only the first ':' separates; later ones belong to the password, so "u:p:q" stores
      // "p%3Aq".
      if (c == ':' && !password) {
        password = true;
        continue;
      }
      std::string& dst = password ? url.password : url.username;
      encode_into(dst, std::string_view(&c, 1), in_userinfo_set);
    }
  }
  std::string_view host = hostport;
  std::optional<std::string_view> port;
  if (!hostport.empty() && hostport.front() == '[')
    return fail("The link's host is an IPv6 address, which links do not use.");
  if (auto colon = hostport.find(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.empty()) return fail("The link has a port but no host.");
  }
  for (char c : host)
    if (qova::net::forbidden_host_char(static_cast<unsigned char>(c)))
      return fail("The link's host contains a character that hosts may not contain.");
  std::string h;
  encode_into(h, host, in_c0_control_set);
  url.host = std::move(h);
  // An empty port, as in "app:", is accepted and left unset, so href() drops the colon.
  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (char c : *port) {
      if (!ascii_digit(c)) return fail("The link's port is not a number.");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value never exceeds 655359 and a long run of digits
      // cannot overflow it.
      if (value > 65535) return fail("The link's port is out of range.");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

// The path state over `path` (which ends at "?", "#" or the end).
void parse_path(std::string_view path, LinkUrl& url) {
  // The caller has already removed the leading slash. "a/../b/" stores "a", pops it, then stores
  // "b" and "", which path() writes as "/b/". An empty path stores one empty segment, "/".
  std::size_t i = 0;
  for (;;) {
    std::size_t slash = path.find('/', i);
    bool last = slash == std::string_view::npos;
    std::string_view raw = path.substr(i, last ? std::string_view::npos : slash - i);
    std::string seg;
    encode_into(seg, raw, in_path_set);
    if (double_dot(seg)) {
      // At the root there is nothing to pop, and the ".." is simply dropped.
      if (!url.segments.empty()) url.segments.pop_back();
      // A final dot segment leaves an empty one behind, so "a/.." becomes "/" and not "".
      if (last) url.segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) url.segments.emplace_back();
    } else {
      url.segments.push_back(std::move(seg));
    }
    if (last) return;
    i = slash + 1;
  }
}

}  // namespace

std::string LinkUrl::path() const {
  if (opaque) return opaque_path;
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::string LinkUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque && segments.size() > 1 && segments.front().empty()) {
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<LinkUrl> parse_link(std::string_view input) {
  std::string text = clean_input(input);
  std::string_view s = text;
  if (s.empty() || !ascii_alpha(s.front())) return fail("The link does not start with a scheme.");
  std::size_t i = 1;
  while (i < s.size() && (ascii_alpha(s[i]) || ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return fail("The link does not start with a scheme.");
  LinkUrl url;
  for (char c : s.substr(0, i)) url.scheme += qova::base::ascii_lower(c);
  if (is_special(url.scheme)) return fail("Only links of non-special schemes are parsed here.");
  std::string_view rest = s.substr(i + 1);

  // Query and fragment end every form; split them off first.
  std::string_view before_fragment = rest;
  // The fragment goes first because a '?' after '#' belongs to it: "qova:x#a?b" has the fragment
  // "a?b" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    std::string f;
    encode_into(f, rest.substr(hash + 1), in_fragment_set);
    url.fragment = std::move(f);
    before_fragment = rest.substr(0, hash);
  }
  std::string_view body = before_fragment;
  if (auto q = before_fragment.find('?'); q != std::string_view::npos) {
    std::string qs;
    encode_into(qs, before_fragment.substr(q + 1), in_query_set);
    url.query = std::move(qs);
    body = before_fragment.substr(0, q);
  }

  // Also taken for an empty body ("qova:"). Dot segments are not resolved here, so "a/../b" stays
  // as it is.
  if (!body.starts_with('/')) {
    url.opaque = true;
    encode_into(url.opaque_path, body, in_c0_control_set);
    return url;
  }
  if (body.starts_with("//")) {
    std::string_view after = body.substr(2);
    std::size_t end = after.find('/');
    std::string_view auth = after.substr(0, end);
    QOVA_TRY(parse_authority(auth, url));
    if (end == std::string_view::npos) return url;  // no path at all
    parse_path(after.substr(end + 1), url);
    return url;
  }
  parse_path(body.substr(1), url);
  return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  auto pairs = qova::net::parse_form(query);
  // Repair must follow decoding: "%FF" is plain ASCII in the query and turns into an invalid byte
  // only once decoded.
  for (auto& [name, value] : pairs) {
    name = qova::base::to_valid_utf8(name);
    value = qova::base::to_valid_utf8(value);
  }
  return pairs;
}

}  // namespace qova_desktop_app_lib::app_link
