#pragma once
// Parsing of deep links (qova://app/..., qova://auth?token=...) by the
// WHATWG URL standard, for non-special schemes only: the form every link
// of our own scheme takes. What it does, as the standard says:
//  - leading and trailing C0 controls and spaces are stripped, tabs and
//    newlines anywhere are removed, invalid UTF-8 becomes U+FFFD;
//  - the scheme is lower-cased; the host is an opaque host, kept in its
//    case and percent-encoded with the C0 control set; a forbidden host
//    code point refuses the URL;
//  - "." and ".." segments are resolved, also in their percent-encoded
//    forms ("%2e", ".%2E", ...);
//  - path, query, fragment and userinfo characters outside their sets are
//    percent-encoded (UTF-8, upper-case hex); "%" escapes are kept as given.
// Limits: special schemes (http, https, ws, wss, ftp, file) and IPv6 hosts
// are refused rather than parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::app_link {

struct LinkUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // absent without an authority ("qova:/x")
  std::optional<std::uint16_t> port;
  // Path segments ("/a/b" is {"a", "b"}); unused for an opaque path.
  std::vector<std::string> segments;
  bool opaque = false;  // "qova:x" has the opaque path "x"
  std::string opaque_path;
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  // The serialised path: "/a/b", "" when there are no segments.
  std::string path() const;
  // The serialisation (what `new URL(x).href` gives).
  std::string href() const;
};

// Parses an absolute URL; the error says why it is not one.
qova::base::Result<LinkUrl> parse_link(std::string_view input);

// The name/value pairs of an application/x-www-form-urlencoded text, in
// order: "+" is a blank, percent escapes are decoded, and invalid UTF-8 is
// replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace qova_desktop_app_lib::app_link
