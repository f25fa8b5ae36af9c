#pragma once
// URL parsing and percent-encoding.
//
// parse_url() follows the WHATWG URL standard for what this code base
// meets: leading and trailing C0 controls and spaces are stripped, tabs and
// newlines removed; the scheme is lower-cased; for the special schemes
// (http, https, ws, wss, ftp, file) "\" counts as "/", the host is
// percent-decoded and ASCII lower-cased, a port equal to the scheme's
// default is dropped and an empty path becomes "/"; "." and ".." segments
// are resolved; characters outside the path, query, fragment and userinfo
// percent-encode sets are percent-encoded. Non-special URLs
// ("qova://auth?token=...") keep their host as written (an opaque host).
// Limits: hosts with non-ASCII characters (IDNA), IPv4 addresses in
// shorthand, octal or hexadecimal forms ("0x7f.1", "010.0.0.1") and file
// URLs are refused rather than converted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace qova::net {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as in the serialisation
  std::string password;
  std::string host;                     // lower case for special schemes; IPv6 in brackets "[::1]"
  std::optional<std::uint16_t> port;    // absent when none or the scheme's default
  std::string path;                     // "/a/b" (percent-encoded); "/" at least for special schemes
  std::optional<std::string> query;     // without "?"; "" when a bare "?" was given
  std::optional<std::string> fragment;  // without "#"
  // True for URLs with no authority ("mailto:x", "x-apple.systempreferences:a?b"):
  // `path` then holds everything after the scheme up to "?" or "#".
  bool opaque_path = false;

  bool special() const;
  // The port in use: the explicit one, else the scheme's default (0 if none).
  std::uint16_t effective_port() const;
  // "https://host[:port]" (no trailing "/").
  std::string origin() const;
  // The WHATWG serialisation.
  std::string to_string() const;
  // path + ("?" + query when present): what goes in the request line.
  std::string path_and_query() const;

  bool operator==(const Url&) const = default;
};

// Parses an absolute URL. The error names why it was refused (for logs;
// callers give users their own sentence).
base::Result<Url> parse_url(std::string_view input);

// Resolves a relative reference ("meetings/1/audio/2", "/x", "?q", "//h/p",
// or an absolute URL) against a base.
base::Result<Url> resolve_url(const Url& base, std::string_view reference);

// RFC 3986 unreserved characters (A-Z a-z 0-9 - . _ ~) stay; every other
// byte becomes "%" and two upper-case hex digits. For query values, path
// segments taken from users, and any text put into a URL component.
std::string percent_encode_component(std::string_view bytes);

// Like percent_encode_component but also keeps the sub-delimiters and ":"
// and "@" ("!$&'()*+,;=:@"), which a path segment may hold literally. "/",
// "?", "#" and "%" are always encoded.
std::string percent_encode_path_segment(std::string_view bytes);

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view bytes);
// "k1=v1&k2=v2" in the given order, each name and value form-encoded.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes "%XX" escapes (either case). A "%" not followed by two hex digits
// is kept as it is (WHATWG percent-decode). The result is raw bytes and may
// not be UTF-8.
std::string percent_decode(std::string_view text);

// The URL standard's forbidden host code points (tab, line feed and
// carriage return among them).
bool forbidden_host_char(unsigned char b);
// Form decoding of one name or value: "+" becomes a space, then percent_decode.
std::string form_decode(std::string_view text);
// Splits a query or form body ("a=1&b=&c") into decoded pairs in order;
// empty pieces are skipped; a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

}  // namespace qova::net
