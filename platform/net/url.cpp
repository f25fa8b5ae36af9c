/*
 * Splits URL text into the parts of a Url, resolves references against a base, and encodes or
 * decodes percent and form text. Parsing cleans the input, cuts off scheme, fragment and query,
 * then separates credentials, host and port before it normalises the path. Parts are stored in
 * encoded form, and escapes already present are left alone, which lets resolve_url join a base and
 * a reference as text and parse the result again. Special schemes such as http follow looser slash
 * rules but stricter host rules than unknown ones. There is no shared state; bad input comes back
 * as an error result.
 */
#include "platform/net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "platform/base/ascii.h"

namespace qova::net {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
void append_escape(std::string& out, unsigned char b) {
  out.push_back('%');
  qova::base::append_hex(out, b, true);
}

// WHATWG percent-encode sets, as predicates over one byte.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be escaped in the given part of a URL. The percent sign is in no set,
// so "a%20b" passes unchanged while "a b" becomes "a%20b". Encoding text twice therefore gives the
// same result as once.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;  // C0 control set
  if (set == EncodeSet::C0) return false;
  if (set == EncodeSet::Fragment) return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
  bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || b == '\'';
  bool path = query || b == '?' || b == '`' || b == '{' || b == '}';
  if (set == EncodeSet::Path) return path;
  return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' || b == ']' ||
         b == '^' || b == '|';
}

std::string encode_set(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b, set))
      append_escape(out, b);
    else
      out.push_back(c);
  }
  return out;
}

// Returns 0 for a scheme without a known default. parse_url drops a port equal to this value, and
// effective_port puts it back.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Applied after decoding, so a percent sign still present here is refused: "a%2541" decodes to
// "a%41" and fails.
bool forbidden_domain_char(unsigned char b) { return forbidden_host_char(b) || b <= 0x1F || b == '%' || b == 0x7F; }

// A dotted-quad IPv4 address in its one canonical form; other numeric forms
// are refused (see the header).
base::Result<std::string> check_ipv4_like(const std::string& host) {
  // The WHATWG "ends in a number" test: the last non-empty label is numeric.
  std::string_view h = host;
  // One trailing dot is ignored for this test only. "1.2.3.4." therefore counts as numeric, and
  // the loop below, which walks the full host, refuses it for its empty fifth part.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  auto dot = h.rfind('.');
  std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
  bool numeric = !last.empty() && std::all_of(last.begin(), last.end(), is_digit);
  // Catches hexadecimal labels: "0x7f000001" is not all digits, but it must not pass as a domain
  // name.
  bool hexish = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
  if (!numeric && !hexish) return host;  // a domain name
  // Numeric: only a.b.c.d with decimal parts 0..255 and no leading zeros.
  int parts = 0;
  std::size_t start = 0;
  std::string_view all = host;
  while (true) {
    auto end = all.find('.', start);
    std::string_view part = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Three digits at most keep the value at 999 or below, so the conversion cannot overflow. A
    // leading zero is refused because some parsers read "010" as octal 8 and others as 10.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit) ||
        (part.size() > 1 && part[0] == '0'))
      return base::fail("invalid IPv4 address");
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return base::fail("invalid IPv4 address");
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // "127.1" has two valid parts and ends here; a single number such as "2130706433" has already
  // failed on its length.
  if (parts != 4) return base::fail("IPv4 address in a shorthand form");
  return host;
}

// Takes a bracketed IPv6 address, an opaque host for schemes that are not special, or a domain
// name or IPv4 address. Only special schemes require a host, decode it and lower its case; for
// others an empty host is valid.
base::Result<std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return base::fail("unterminated IPv6 address");
    std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr addr{};
    // Going to binary and back gives one spelling per address: "[0:0:0:0:0:0:0:1]" becomes
    // "[::1]". The brackets stay part of the stored host, so a port can be appended directly.
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return base::fail("invalid IPv6 address");
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]";
  }
  if (!special) {
    for (char c : raw)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return base::fail("forbidden character in host");
    return encode_set(raw, EncodeSet::C0);
  }
  // Decoding comes before the checks, so "ex%61mple.com" equals "example.com" and an escaped slash
  // cannot get into the host.
  std::string host = percent_decode(raw);
  if (host.empty()) return base::fail("empty host");
  for (char& c : host) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return base::fail("non-ASCII host names are not supported");
    if (forbidden_domain_char(b)) return base::fail("forbidden character in host");
    c = qova::base::ascii_lower(c);
  }
  return check_ipv4_like(host);
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots, in either case. Otherwise "%2e%2e" would stay in the path as an
// ordinary segment.
bool double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  std::string l;
  for (char c : s) l.push_back(qova::base::ascii_lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `rest` is the path as written, starting with "/" (or empty).
std::string normalise_path(std::string_view rest, bool special) {
  std::string p(rest);
  // For special schemes a backslash separates segments just like a slash.
  if (special) std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return special ? "/" : "";
  std::string_view v = p;
  if (v.front() == '/') v.remove_prefix(1);
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (true) {
    auto end = v.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view piece = v.substr(start, last ? std::string_view::npos : end - start);
    if (double_dot(piece)) {
      // At the root there is nothing left to remove, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
      // The empty segment keeps the closing slash: "/a/b/.." becomes "/a/", not "/a". A final
      // single dot does the same.
      if (last) segs.emplace_back();
    } else if (single_dot(piece)) {
      if (last) segs.emplace_back();
    } else {
      // Empty segments are kept, so "/a//b" still has its double slash.
      segs.push_back(encode_set(piece, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (auto& s : segs) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) out = "/";
  return out;
}

// Strips control characters and spaces from both ends, and tabs and line breaks from everywhere,
// so a URL wrapped over two lines still parses. Spaces inside remain; they are escaped later, or
// refused in a host.
std::string clean_input(std::string_view in) {
  auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!in.empty() && is_trim(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_trim(in.back())) in.remove_suffix(1);
  std::string out;
  out.reserve(in.size());
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// Length of a leading "scheme:" (without the colon), or 0.
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

// The percent sign is not listed, because the host of a scheme that is not special may carry
// escapes; forbidden_domain_char adds it for the others.
bool forbidden_host_char(unsigned char b) {
  switch (b) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool Url::special() const { return is_special(scheme); }

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::path_and_query() const {
  std::string out = path;
  // A query that is present but empty keeps its question mark: "/a?" differs from "/a".
  if (query) out += "?" + *query;
  return out;
}

// Writes the stored parts as they are, with the user name and password included. A URL with an
// opaque path, such as "mailto:a@b", gets no "//".
std::string Url::to_string() const {
  std::string out = scheme + ":";
  if (!opaque_path) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

base::Result<Url> parse_url(std::string_view input) {
  std::string s = clean_input(input);
  std::size_t sl = scheme_length(s);
  if (sl == 0) return base::fail("the URL has no scheme");
  Url url;
  for (std::size_t i = 0; i < sl; ++i) url.scheme.push_back(qova::base::ascii_lower(s[i]));
  if (url.scheme == "file") return base::fail("file URLs are not supported");
  bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(s).substr(sl + 1);

  // Fragment and query first: they end everything else.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    url.fragment = encode_set(rest.substr(h + 1), EncodeSet::Fragment);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode_set(rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (!has_authority) {
    // Without a leading slash the rest is one opaque text, as in "mailto:a@b". It is not split
    // into segments, and resolve_url accepts only a fragment against it.
    url.opaque_path = !rest.starts_with("/");
    url.path = url.opaque_path ? encode_set(rest, EncodeSet::C0) : normalise_path(rest, false);
    return url;
  }

  std::size_t auth_end = 0;
  while (auth_end < rest.size() && !is_slash(rest[auth_end])) ++auth_end;
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = rest.substr(auth_end);

  // The last '@' separates the host, so in "a@b@host" the user name is "a@b", stored with its '@'
  // escaped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates the password, so later colons belong to it: "u:p:w" has the
    // password "p:w", stored with the colon escaped.
    auto colon = userinfo.find(':');
    url.username = encode_set(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = encode_set(userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }

  std::string_view host_part = authority;
  std::optional<std::string_view> port_part;
  {
    std::size_t close = authority.rfind(']');
    std::size_t colon = authority.rfind(':');
    // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon stands
    // before the bracket, so there is no port; in "[::1]:80" it follows it.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      host_part = authority.substr(0, colon);
      port_part = authority.substr(colon + 1);
    }
  }
  auto host = QOVA_TRY(parse_host(host_part, special));
  url.host = std::move(host);
  // "host:" with nothing after the colon is accepted as having no port.
  if (port_part && !port_part->empty()) {
    if (!std::all_of(port_part->begin(), port_part->end(), is_digit)) return base::fail("invalid port");
    std::uint32_t v = 0;
    for (char c : *port_part) {
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so v cannot exceed 655359 and a long run of digits cannot
      // overflow it.
      if (v > 65535) return base::fail("port out of range");
    }
    if (url.host.empty()) return base::fail("a port without a host");
    if (v != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(v);
  }
  if (!special && url.host.empty() && (!url.username.empty() || !url.password.empty()))
    return base::fail("credentials without a host");
  url.path = normalise_path(path, special);
  return url;
}

// Settles the simple cases on a copy of base and sends the others through parse_url as joined
// text, so they meet the same checks and normalisation as a full URL.
base::Result<Url> resolve_url(const Url& base, std::string_view reference) {
  std::string ref = clean_input(reference);
  if (scheme_length(ref) != 0) return parse_url(ref);
  bool special = base.special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (base.opaque_path) {
    if (!ref.starts_with("#")) return base::fail("cannot resolve against a URL without a path");
    Url out = base;
    out.fragment = encode_set(std::string_view(ref).substr(1), EncodeSet::Fragment);
    return out;
  }
  // These parts are already encoded, and the new parse does not escape them again.
  std::string authority;
  if (!base.username.empty() || !base.password.empty()) {
    authority = base.username;
    if (!base.password.empty()) authority += ":" + base.password;
    authority += "@";
  }
  authority += base.host;
  if (base.port) authority += fmt::format(":{}", *base.port);
  std::string prefix = base.scheme + "://" + authority;

  // Must come before the single-slash test, which would match too. "//cdn/x" keeps only the scheme
  // of the base; "/x" also keeps its host, port and credentials.
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) return parse_url(base.scheme + ":" + ref);
  if (!ref.empty() && is_slash(ref[0])) return parse_url(prefix + ref);
  // An empty reference means the base itself, query included, without its fragment.
  if (ref.empty()) {
    Url out = base;
    out.fragment.reset();
    return out;
  }
  // Replaces the query and keeps the path; the base's fragment is dropped.
  if (ref[0] == '?') return parse_url(prefix + base.path + ref);
  if (ref[0] == '#') {
    Url out = base;
    out.fragment = encode_set(std::string_view(ref).substr(1), EncodeSet::Fragment);
    return out;
  }
  std::string dir = base.path;
  auto slash = dir.rfind('/');
  // Cuts the last segment and leaves dot segments to parse_url. With the base path "/a/b/d", the
  // reference "../c" gives "/a/b/../c" and then "/a/c".
  dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  return parse_url(prefix + dir + ref);
}

// For raw text, not for text already encoded: the percent sign is escaped too, so "%20" becomes
// "%2520".
std::string percent_encode_component(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (is_unreserved(c))
      out.push_back(c);
    else
      append_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

// Leaves more characters readable than percent_encode_component, but still escapes '/', '?' and
// '#', which would end the segment.
std::string percent_encode_path_segment(std::string_view bytes) {
  static constexpr std::string_view kKeep = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (is_unreserved(c) || kKeep.find(c) != std::string_view::npos)
      out.push_back(c);
    else
      append_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

// A space becomes '+', so a real plus has to be escaped as "%2B"; form_decode reverses both.
std::string form_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out.push_back(c);
    else if (c == ' ')
      out.push_back('+');
    else
      append_escape(out, static_cast<unsigned char>(c));
  }
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least its '=', so out is empty only before the first pair, even when
    // names and values are empty.
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only with two hex digits after it; "%zz" or a final "%4" stays as
    // written. "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not scanned again, so
    // "%2541" yields "%41".
    if (text[i] == '%' && i + 2 < text.size() && qova::base::hex_digit_value(text[i + 1]) >= 0 &&
        qova::base::hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(qova::base::hex_digit_value(text[i + 1]) * 16 + qova::base::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus(text);
  // Plus signs are replaced before decoding, so that a plus coming from "%2B" stays a plus.
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return percent_decode(plus);
}

// Keeps the order and repeated names. Empty pieces are skipped and a name without '=' gets an
// empty value: "a=1&&b" gives (a, 1) and (b, empty). Only the first '=' splits, so "a=b=c" has the
// value "b=c". A leading '?' is not removed.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(piece), std::string());
      else
        out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace qova::net
