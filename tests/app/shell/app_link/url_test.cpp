// Link parsing against Node's WHATWG URL, and the route and token rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/shell/app_link/app_link.h"
#include "src/shell/app_link/url.h"

namespace qova_desktop_app_lib::app_link {
namespace {

using nlohmann::json;

// Reads link texts with parse_link and holds the result against Node's URL, then checks route and
// magic_link_token on fixed tables. For the comparison, run_node writes the inputs as one JSON
// array, runs a script that lies beside this source and parses the array it prints, so results
// pair with inputs by index. from_node rebuilds a LinkUrl from Node's record, which lets route
// judge both readings. The comparison is skipped when Node can't be run; the tables don't need it.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Inputs that both parsers must read alike (or both refuse).
std::vector<std::string> reference_cases() {
  // The query limit that 2048 and 2049 letters straddle belongs to route, not to the parser: both
  // parse. 1023 letters, a space and 1023 letters are 2047 characters as typed, but 2049 once the
  // space is written as %20.
  std::vector<std::string> v = {
      "qova://app/agent-1/notes",
      "qova://app/agent-1/notes?tab=2",
      "QOVA://APP/Agent-1/notes?tab=2",
      "qova://App/x",
      "qova://app/1/2/3/4/5/6/7/8",
      "qova://app/1/2/3/4/5/6/7/8/9",
      "qova://app/a//b",
      "qova://app/a/",
      "qova://app/",
      "qova://app",
      "qova://app?x=1",
      "qova://app/.../x",
      "qova://app/a/./b",
      "qova://app/a/../b",
      "qova://app/a/%2e%2E/b",
      "qova://app/a/.%2e/b",
      "qova://app/a/%2E./b",
      "qova://app/a/%2e/b",
      "qova://app/a/..",
      "qova://app/a/.",
      "qova://app/../../x",
      "qova://app/a%20b",
      "qova://app/a b",
      "qova://app/%41",
      "qova://app/\xC3\xBC",
      "qova://app/a^b`{}|\"<>",
      "qova://app/a\\b",
      "qova://app/x#frag",
      "qova://app/x#",
      "qova://app/x?",
      "qova://app/x?a=1#f",
      "qova://app/x?q=\xC3\xBC&s=a b'c\"d<e>",
      "qova://app/x#\xC3\xBC `x`",
      "qova://app/x?" + repeat('a', 2048),
      "qova://app/x?" + repeat('a', 2049),
      "qova://app/x?" + repeat('a', 1023) + " " + repeat('a', 1023),
      "  \tqova://ap\np/x\r\n ",
      "qova://u:p@h@app:0080/x",
      "qova://user@app/x",
      "qova://:pw@app/x",
      "qova://app:/x",
      "qova://app:99999/x",
      "qova://app:12a/x",
      "qova://ap p/x",
      "qova://ap^p/x",
      "qova://a%41pp/x",
      "qova://a%zzpp/x",
      "qova:///x",
      "qova:/x//y",
      "qova:/a/../b",
      "qova:opaque",
      "qova:opaque path?q#f",
      "qova:",
      "qova://auth?token=abc&token=def",
      "qova://auth?token=a%2Bb+c%20d",
      "qova://auth/?token=x",
      "qova://open",
      "other+scheme.1-x://app/a",
      "1qova://app/x",
      "://app/x",
      "qova",
  };
  return v;
}

struct NodeRun {
  bool available = false;
  json results;
};

// Leaves `available` false when Node is absent, when the pipe can't be opened or when the script
// exits with an error; the caller then skips the comparison.
NodeRun run_node(const std::vector<std::string>& inputs) {
  NodeRun run;
  if (std::system("node --version >/dev/null 2>&1") != 0) return run;
  // The process id in the name keeps test processes that run side by side out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("qova-url-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in_path = dir / "inputs.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Node opens it.
  std::ofstream(in_path) << json(inputs).dump();
  // __FILE__ is fixed when the test is compiled, so the source tree must still be at that place
  // when it runs.
  auto script = std::filesystem::path(__FILE__).parent_path() / "url_reference.js";
  std::string cmd = "node '" + script.string() + "' '" + in_path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // With no pipe the loop is passed over and the status below becomes -1. A read may return fewer
  // bytes than the buffer holds, so exactly n are appended.
  while (p && !std::feof(p)) {
    auto n = std::fread(buf, 1, sizeof buf, p);
    out.append(buf, n);
  }
  int status = p ? ::pclose(p) : -1;
  // pclose has waited for the script to end, so nothing reads the input file any more.
  std::filesystem::remove_all(dir);
  if (status != 0) return run;
  run.available = true;
  run.results = json::parse(out);
  return run;
}

// The link as Node read it, in our record, so that the route rules can be
// applied to both readings.
LinkUrl from_node(const json& r) {
  LinkUrl u;
  u.scheme = r["scheme"];
  std::string pathname = r["pathname"];
  std::string href = r["href"];
  bool authority = href.compare(u.scheme.size() + 1, 2, "//") == 0;
  if (authority) u.host = r["hostname"].get<std::string>();
  // A bare `qova:` lands here too, as an opaque link with an empty path.
  if (!authority && !pathname.starts_with("/")) {
    u.opaque = true;
    u.opaque_path = pathname;
  } else if (!pathname.empty()) {
    // Starts after the leading slash and keeps empty segments, because route refuses links that
    // have them: /a//b gives a, an empty one and b; /a/ gives a and an empty one; / gives a single
    // empty one.
    std::size_t i = 1;
    for (;;) {
      auto s = pathname.find('/', i);
      u.segments.push_back(pathname.substr(i, s == std::string::npos ? std::string::npos : s - i));
      if (s == std::string::npos) break;
      i = s + 1;
    }
  }
  // Null means that the link had no question mark, an empty text that it had one with nothing
  // after it. route tells these apart: x has a route, x? has none.
  if (!r["query"].is_null()) u.query = r["query"].get<std::string>();
  if (!r["fragment"].is_null()) u.fragment = r["fragment"].get<std::string>();
  return u;
}

TEST(LinkParsing, AgreesWithNodeUrl) {
  auto inputs = reference_cases();
  auto node = run_node(inputs);
  if (!node.available) GTEST_SKIP() << "node is not available";
  // Must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(node.results.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input: " + inputs[i]);
    const json& r = node.results[i];
    auto ours = parse_link(inputs[i]);
    ASSERT_EQ(ours.has_value(), r["ok"].get<bool>()) << (ours ? ours->href() : ours.error().message);
    // Both refused the input, which counts as agreement; there are no parts to compare.
    if (!ours) continue;
    EXPECT_EQ(ours->href(), r["href"].get<std::string>());
    EXPECT_EQ(ours->scheme, r["scheme"].get<std::string>());
    // Node's hostname can't tell a missing host from an empty one, so both become empty here. The
    // href comparison above still shows the difference.
    EXPECT_EQ(ours->host.value_or(""), r["hostname"].get<std::string>());
    // Node gives the port as text, empty when there is none. Ours is a number, so 0080 compares as
    // 80.
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", r["port"].get<std::string>());
    EXPECT_EQ(ours->username, r["username"].get<std::string>());
    EXPECT_EQ(ours->password, r["password"].get<std::string>());
    EXPECT_EQ(ours->query.has_value(), !r["query"].is_null());
    EXPECT_EQ(ours->query.value_or(""), r["query"].is_null() ? "" : r["query"].get<std::string>());
    EXPECT_EQ(ours->fragment.has_value(), !r["fragment"].is_null());
    EXPECT_EQ(ours->fragment.value_or(""), r["fragment"].is_null() ? "" : r["fragment"].get<std::string>());
    // The route rules give the same answer on Node's reading.
    EXPECT_EQ(route(*ours), route(from_node(r)));
  }
}

// Node's URL accepts all three of these, so they can't stand in reference_cases, where both sides
// must agree.
TEST(LinkParsing, RefusesSpecialSchemesAndIpv6Hosts) {
  for (const char* input : {"https://app/x", "FILE:///x", "qova://[::1]/x"}) EXPECT_FALSE(parse_link(input)) << input;
}

TEST(AppRoute, FollowsTheSegmentAndQueryRules) {
  struct Case {
    std::string link;
    std::optional<std::string> route;
  };
  // Dot segments are resolved before route sees the path, escaped ones too: a, %2e%2e, b leaves b.
  // Other escapes stay as written and are refused, even %41 for a plain A. The scheme may be in
  // capitals but the host may not, and an empty query or fragment refuses the link like the
  // fragment in x#f.
  const std::vector<Case> cases = {
      {"qova://app/agent-1/notes", "/apps/agent-1/notes"},
      {"qova://app/agent-1/notes?tab=2", "/apps/agent-1/notes?tab=2"},
      {"QOVA://app/a.b_c~d", "/apps/a.b_c~d"},
      {"qova://app/1/2/3/4/5/6/7/8", "/apps/1/2/3/4/5/6/7/8"},
      {"qova://app/1/2/3/4/5/6/7/8/9", std::nullopt},
      {"qova://app/a//b", std::nullopt},
      {"qova://app/a/", std::nullopt},
      {"qova://app/", std::nullopt},
      {"qova://app", std::nullopt},
      {"qova://app/.../x", std::nullopt},
      {"qova://app/a/./b", "/apps/a/b"},
      {"qova://app/a/%2e%2e/b", "/apps/b"},
      {"qova://app/a%20b", std::nullopt},
      {"qova://app/a b", std::nullopt},
      {"qova://app/%41", std::nullopt},
      {"qova://app/x#", std::nullopt},
      {"qova://app/x#f", std::nullopt},
      {"qova://app/x?", std::nullopt},
      {"qova://app/x?" + repeat('a', 2048), "/apps/x?" + repeat('a', 2048)},
      {"qova://app/x?" + repeat('a', 2049), std::nullopt},
      // A query that grows past the limit by percent-encoding.
      {"qova://app/x?" + repeat('a', 1023) + " " + repeat('a', 1023), std::nullopt},
      {"qova://APP/x", std::nullopt},
      {"qova://ap%70/x", std::nullopt},
      {"qova://app:80/x", "/apps/x"},
      {"other://app/x", std::nullopt},
      {"qova:app/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_link(c.link);
    // Each link must parse, so that an expected nullopt is the answer of route and not of the
    // parser.
    ASSERT_TRUE(url) << c.link;
    EXPECT_EQ(route(*url), c.route) << c.link;
  }
}

TEST(MagicLinkToken, TakesTheFirstTokenPairOfAnAuthLink) {
  struct Case {
    std::string link;
    std::optional<std::string> token;
  };
  // Names and values are form-decoded: in a%2Bb+c%20d the escape gives a plus sign, while the bare
  // plus and %20 give spaces. Names are compared after decoding, so tok%65n is token, but case
  // counts. The first token pair decides even when its value is unusable: %FF followed by ok gives
  // no token, not ok.
  const std::vector<Case> cases = {
      {"qova://auth?token=abc", "abc"},
      {"qova://auth?token=first&token=second", "first"},
      {"qova://auth?x=1&&token=a%2Bb+c%20d&y", "a+b c d"},
      {"qova://auth?token", ""},
      {"qova://auth?tok%65n=v", "v"},
      {"qova://auth?Token=v", std::nullopt},
      {"qova://auth?other=1", std::nullopt},
      {"qova://auth", std::nullopt},
      {"qova://auth/path?token=p", "p"},
      // Escapes that are not UTF-8 would reach the page as another token.
      {"qova://auth?token=%FF", std::nullopt},
      {"qova://auth?token=%FF&token=ok", std::nullopt},
      // The rule looks at the host only.
      {"other://auth?token=o", "o"},
      {"qova://Auth?token=v", std::nullopt},
      {"qova://app?token=v", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_link(c.link);
    ASSERT_TRUE(url) << c.link;
    EXPECT_EQ(magic_link_token(*url), c.token) << c.link;
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::app_link
