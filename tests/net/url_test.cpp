/*
 * Checks a URL parser and its helpers by running tables of input text against the exact text and
 * parts they must produce. URLs that parse are compared field by field, then serialised and parsed
 * again, so normalisation has to reach a fixed point in one pass. The resolver tests build on the
 * parser, as both the base and the expected result go through it. The percent and form codecs are
 * tested on chosen strings and then by round trips over the 256 byte values. The tests share no
 * state, so they can run in any order.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace qova::net {
namespace {

// One row of the parse table. The expected parts are those after normalisation: ":443" on an https
// URL is the default and is dropped, so its port is -1 rather than 443. In a refused row only
// input and serialised are read.
struct ParseCase {
  const char* input;
  const char* serialised;  // nullptr: refused
  const char* host;
  int port;  // -1: none
  const char* path;
};

// Normalisation depends on the scheme. An https host is percent-decoded and lower-cased, so
// "h%41st" becomes "hAst" and then "hast", and an empty path becomes "/". A qova URL keeps "AUTH"
// as written and may have an empty path.
TEST(Url, ParsesAndSerialisesLikeBrowsers) {
  const ParseCase cases[] = {
      {"https://api.qova.test", "https://api.qova.test/", "api.qova.test", -1, "/"},
      {"  HTTPS://API.Qova.TEST:443/a/b?x=1#f \n", "https://api.qova.test/a/b?x=1#f", "api.qova.test", -1, "/a/b"},
      {"https://h:8443/", "https://h:8443/", "h", 8443, "/"},
      {"http://h:80/x", "http://h/x", "h", -1, "/x"},
      {"https://h/a/./b/../c", "https://h/a/c", "h", -1, "/a/c"},
      {"https://h/a/%2e%2E/b", "https://h/b", "h", -1, "/b"},
      {"https://h/a/..", "https://h/", "h", -1, "/"},
      {"https://h/a/.", "https://h/a/", "h", -1, "/a/"},
      {"https:\\\\h\\a\\b", "https://h/a/b", "h", -1, "/a/b"},
      {"https://h/a b/\xC3\xA9{}", "https://h/a%20b/%C3%A9%7B%7D", "h", -1, "/a%20b/%C3%A9%7B%7D"},
      {"https://h/?q=a b'", "https://h/?q=a%20b%27", "h", -1, "/"},
      {"https://u:p@h/", "https://u:p@h/", "h", -1, "/"},
      {"https://[::1]:8080/", "https://[::1]:8080/", "[::1]", 8080, "/"},
      {"https://[0:0::1]/", "https://[::1]/", "[::1]", -1, "/"},
      {"https://127.0.0.1:1/", "https://127.0.0.1:1/", "127.0.0.1", 1, "/"},
      {"https://h%41st/", "https://hast/", "hast", -1, "/"},
      {"https://h/%zz%", "https://h/%zz%", "h", -1, "/%zz%"},
      {"qova://auth?token=a+b%20c", "qova://auth?token=a+b%20c", "auth", -1, ""},
      {"qova://AUTH/x", "qova://AUTH/x", "AUTH", -1, "/x"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", "", -1,
       "com.apple.preference.security"},
      // Refused.
      {"", nullptr, "", -1, ""},
      {"no scheme", nullptr, "", -1, ""},
      {"https://", nullptr, "", -1, ""},
      {"https://h:65536/", nullptr, "", -1, ""},
      {"https://h:12a/", nullptr, "", -1, ""},
      {"https://a b/", nullptr, "", -1, ""},
      {"https://h%2F/", nullptr, "", -1, ""},
      {"https://0x7f.1/", nullptr, "", -1, ""},
      {"https://010.0.0.1/", nullptr, "", -1, ""},
      {"https://127.1/", nullptr, "", -1, ""},
      {"https://256.0.0.1/", nullptr, "", -1, ""},
      {"https://\xC3\xA9.test/", nullptr, "", -1, ""},
      {"https://[::1/", nullptr, "", -1, ""},
      {"file:///etc/passwd", nullptr, "", -1, ""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    // Refused rows must leave here, since the checks below read through the result.
    if (!c.serialised) {
      EXPECT_FALSE(u.has_value()) << c.input << " -> " << (u ? u->to_string() : "");
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it do not run; going on would read
    // a value that isn't there.
    ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error().message;
    EXPECT_EQ(u->to_string(), c.serialised) << c.input;
    EXPECT_EQ(u->host, c.host) << c.input;
    // -1 lies outside the port range, so a missing port can't be mistaken for port 0.
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port) << c.input;
    EXPECT_EQ(u->path, c.path) << c.input;
    // Serialising and parsing again is stable.
    auto again = parse_url(u->to_string());
    ASSERT_TRUE(again.has_value()) << c.input;
    // Catches double escaping: "a b" becomes "a%20b", and a second parse must not turn that into
    // "a%2520b".
    EXPECT_EQ(*again, *u) << c.input;
  }
}

TEST(Url, PartsAndOrigin) {
  auto u = parse_url("https://api.qova.test:8443/v1/x?key=1&b#frag").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.origin(), "https://api.qova.test:8443");
  EXPECT_EQ(u.effective_port(), 8443);
  EXPECT_EQ(u.path_and_query(), "/v1/x?key=1&b");
  EXPECT_EQ(u.query, "key=1&b");
  EXPECT_EQ(u.fragment, "frag");
  auto bare = parse_url("https://h/?").value();
  // An empty query is still a query: it equals "" here and keeps its "?" when serialised, while
  // the URL without "?" has none at all.
  EXPECT_EQ(bare.query, "");
  EXPECT_EQ(bare.to_string(), "https://h/?");
  auto none = parse_url("https://h/").value();
  EXPECT_FALSE(none.query);
  // No port is stored, so 443 comes from the scheme.
  EXPECT_EQ(none.effective_port(), 443);
  EXPECT_TRUE(none.special());
}

TEST(Url, ResolvesReferences) {
  auto base = parse_url("https://api.qova.test/").value();
  // A relative path replaces what follows the last slash of the base path: "/a/b" with "../c?x"
  // gives "/a/../c", then "/c", with the new query. "?r" keeps the path, and "#f" keeps path and
  // query.
  struct Case {
    const char* base;
    const char* ref;
    const char* expected;
  } cases[] = {
      {"https://api.qova.test/", "meetings/m1/audio/3", "https://api.qova.test/meetings/m1/audio/3"},
      {"https://api.qova.test/a/b", "c", "https://api.qova.test/a/c"},
      {"https://api.qova.test/a/b", "../c?x", "https://api.qova.test/c?x"},
      {"https://api.qova.test/a/b", "/root", "https://api.qova.test/root"},
      {"https://api.qova.test/a/b?q", "?r", "https://api.qova.test/a/b?r"},
      {"https://api.qova.test/a/b?q", "#f", "https://api.qova.test/a/b?q#f"},
      {"https://api.qova.test/a", "//other.test/p", "https://other.test/p"},
      {"https://api.qova.test/a", "http://x.test/", "http://x.test/"},
      {"https://u@api.qova.test:9/a", "b", "https://u@api.qova.test:9/b"},
  };
  for (const auto& c : cases) {
    auto b = parse_url(c.base).value();
    auto r = resolve_url(b, c.ref);
    ASSERT_TRUE(r.has_value()) << c.ref << ": " << r.error().message;
    EXPECT_EQ(r->to_string(), c.expected) << c.base << " + " << c.ref;
  }
  // The mailto URL parses, but its path has no slash hierarchy for "x" to be resolved against.
  EXPECT_FALSE(resolve_url(parse_url("mailto:a@b").value(), "x").has_value());
  (void)base;
}

TEST(Url, PercentEncodingHelpers) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // The three encoders differ in what they leave alone. A space is "+" only in the form encoding,
  // which also escapes "~" but keeps "*"; the segment encoding keeps "+" and marks such as "&" and
  // "=".
  struct Case {
    std::string in, component, segment, form;
  } cases[] = {
      {"", "", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~", "AZaz09-._%7E"},
      {"a b+c", "a%20b%2Bc", "a%20b+c", "a+b%2Bc"},
      {"/?#%", "%2F%3F%23%25", "%2F%3F%23%25", "%2F%3F%23%25"},
      {"!$&'()*,;=:@", "%21%24%26%27%28%29%2A%2C%3B%3D%3A%40", "!$&'()*,;=:@", "%21%24%26%27%28%29*%2C%3B%3D%3A%40"},
      {"\xC3\xA9\x00\xFF", "%C3%A9%00%FF", "%C3%A9%00%FF", "%C3%A9%00%FF"},
  };
  // Built from a plain literal, this string ends at its zero byte and holds two bytes; the
  // explicit length brings in all four. The index follows the row order, so a row inserted above
  // must move it.
  cases[5].in = std::string("\xC3\xA9\x00\xFF", 4);
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_component(c.in), c.component) << c.in;
    EXPECT_EQ(percent_encode_path_segment(c.in), c.segment) << c.in;
    EXPECT_EQ(form_encode(c.in), c.form) << c.in;
  }
  // Every byte survives each encoding and its decoding.
  EXPECT_EQ(percent_decode(percent_encode_component(all)), all);
  EXPECT_EQ(percent_decode(percent_encode_path_segment(all)), all);
  // Needs form_decode, as percent_decode leaves "+" alone and would not bring the space back.
  EXPECT_EQ(form_decode(form_encode(all)), all);
}

TEST(Url, DecodingAndForms) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // A malformed or cut-off escape is copied through unchanged instead of failing.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // "+" must turn into a space before escapes are decoded, or the plus that "%2B" yields would
  // become a space too.
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");
  EXPECT_EQ(percent_decode("%C0%AF"), "\xC0\xAF");  // raw bytes, not checked here

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Repeated names are kept in order, the empty piece in "&&" is skipped, and a missing "=" gives
  // an empty value.
  EXPECT_EQ(parse_form("token=a%2Bb+c&token=second&&flag&=v&k="),
            (Pairs{{"token", "a+b c"}, {"token", "second"}, {"flag", ""}, {"", "v"}, {"k", ""}}));
  EXPECT_EQ(parse_form(""), Pairs{});
  EXPECT_EQ(form_encode_pairs({{"grant_type", "authorization_code"}, {"redirect_uri", "http://127.0.0.1:5/cb"}}),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb");
}

}  // namespace
}  // namespace qova::net
