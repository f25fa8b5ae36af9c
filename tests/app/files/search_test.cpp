// files_search through app_files_execute.
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "ops_support.h"
#include "platform/base/utf8.h"
#include "src/files/cursor.h"
#include "src/files/search.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::Granted;
using testing::touch;
using testing::write_text;

// Fixture for the search tests. search hands back the full reply envelope, for tests that expect
// an error; in_g hands back only the data of a search confined to the folder g; found turns that
// data into short strings whose order can be compared.
struct Search : Granted {
  // extra is taken by value, so a test may pass one payload on without it being changed; a "query"
  // already in it is overwritten.
  Json search(const std::string& query, Json extra = Json::object()) {
    extra["query"] = query;
    return exec("files_search", extra);
  }
  Json in_g(const std::string& query, Json extra = Json::object()) {
    // The path falls back to g only when the test gave none, which lets a test use a single file
    // as the root.
    if (!extra.contains("path")) extra["path"] = g().native();
    extra["query"] = query;
    return data("files_search", extra);
  }
  // "matchedOn:relative path" for each result.
  std::vector<std::string> found(const Json& data) {
    std::vector<std::string> out;
    for (const auto& r : data["results"]) {
      std::string p = r["path"];
      // The temporary folder differs between runs, so its prefix is cut off: a result in g reads
      // "g/notes.txt". A path outside it is kept whole and so stands out in a failed comparison.
      std::string base = tmp().path().native() + "/";
      out.push_back(r["matchedOn"].get<std::string>() + ":" + (p.rfind(base, 0) == 0 ? p.substr(base.size()) : p));
    }
    return out;
  }
};

// Works on an envelope already received, giving "ok" or "CODE: message", so one string comparison
// checks the code and the text together.
std::string outcome(const Json& e) { return e["success"] == true ? "ok" : testing::envelope_error(e); }

// The table pins that "?" takes one character and not one byte ("é" is two bytes), that "*" does
// not cross a newline, that brackets, bars and backslashes are literal, and that case is ignored
// character by character, so "ß" does not equal "SS".
TEST(GlobRegex, WildcardsAndLiterals) {
  struct Case {
    std::string query, name;
    bool matches;
  } cases[] = {
      {"*.md", "README.MD", true},  {"*.md", "notes.md.txt", false},
      {"?.txt", "a.txt", true},     {"?.txt", "ab.txt", false},
      {"?.txt", "é.txt", true},     {"[ab].txt", "[ab].txt", true},
      {"[ab].txt", "a.txt", false}, {"a.c", "abc", false},
      {"a+b", "a+b", true},         {"*", "a\nb", false},
      {"(x)|y", "y", false},        {"\\d", "\\d", true},
      {"Straße", "STRASSE", false}, {"ÉTÉ", "été", true},
  };
  for (const auto& c : cases) {
    auto re = glob_regex(c.query);
    ASSERT_TRUE(re) << c.query;
    // PartialMatch does not anchor by itself, so the expression has to carry its own anchors for a
    // wildcard query. Without them "?.txt" would match "ab.txt" through its tail "b.txt".
    EXPECT_EQ(re2::RE2::PartialMatch(c.name, **re), c.matches) << c.query << " vs " << c.name;
  }
  EXPECT_EQ(glob_regex("").error().message, "A query of at most 512 characters is required.");
  EXPECT_EQ(glob_regex(std::string(513, 'a')).error().message, "A query of at most 512 characters is required.");
  std::string accents;
  for (int i = 0; i < 256; ++i) accents += "é";  // 512 bytes, 256 characters
  EXPECT_TRUE(glob_regex(accents));
}

// The name test decides ASCII against ASCII without the expression
// engine; across a table of queries and names it agrees with the engine
// (and, for a plain query, the lower-cased containment).
TEST(NameQuery, AgreesWithTheExpressionEngine) {
  // Long s and the Kelvin sign are not ASCII but are case variants of "s" and "k". They stand on
  // both sides of the comparison because a shortcut for ASCII text must not answer for a pair in
  // which only one side is ASCII.
  const std::string queries[] = {
      "*.md",         "*.MD",      "?.txt",  "?x.md",  "a*b*c",  "*a*", "**", "*",      "?",        "??", "*?",
      "a?c",          "a.c",       "[x].md", "report", "REPORT", "k",   "s",  "kelvin", "*k*",      "*s", "a+b",
      "\\d",          "x\ny",      "*\n*",   "Straße", "ÉTÉ",    "é*",  "*é", "Ω*",     "\xC5\xBF",  // ſ, long s
      "\xE2\x84\xAA",                                                                                // K, Kelvin sign
      "\xC4\xB0",     "i\xCC\x87", "*i",
  };
  // The Kelvin name is written as two literals because a hex escape swallows each hex digit after
  // it, and the "e" of "elvin" is one. Names with a newline inside or at the end check where "*"
  // and the end of the expression stop.
  const std::string names[] = {
      "README.MD",
      "readme.md",
      "notes.md.txt",
      "a.txt",
      "é.txt",
      "ab.txt",
      "abc",
      "aXbYc",
      "a.c",
      "abc.",
      "a\nb",
      "a\nb.md",
      "x.md\n",
      "x\ny",
      "Kelvin",
      "\xE2\x84\xAA"
      "elvin",
      "K",
      "k",
      "s",
      "S",
      "\xC5\xBF",
      "\xC5\xBF"
      "traße",
      "STRASSE",
      "Straße",
      "été",
      "ÉTÉ",
      "Ω.md",
      "ω.MD",
      "[x].md",
      "xx.md",
      "a+b",
      "\\d",
      "Quarterly-REPORT.md",
      "\xC4\xB0",
      "i\xCC\x87",
      "I",
      "aaaaaaaaaaaaaaaaaaab",
      "-",
  };
  for (const auto& q : queries) {
    auto query = NameQuery::make(q);
    auto re = glob_regex(q);
    ASSERT_TRUE(query && re) << q;
    const std::string lowered_query = qova::base::to_lower_unicode(q);
    for (const auto& name : names) {
      // matches takes the lower-cased name from its caller, so it must come from the same function
      // that lowers the query here.
      const std::string lowered = qova::base::to_lower_unicode(name);
      bool expected = re2::RE2::PartialMatch(name, **re);
      // A plain query may match either way, by the expression or by lower-cased containment; a
      // wildcard query has the expression alone to go by.
      if (!is_wildcard_query(q)) expected = expected || lowered.find(lowered_query) != std::string::npos;
      EXPECT_EQ(query->matches(name, lowered), expected) << q << " vs " << name;
    }
  }
  EXPECT_EQ(NameQuery::make("").error().message, "A query of at most 512 characters is required.");
}

TEST(SearchCommand, NamesContentAndWildcards) {
  Search h;
  write_text(h.g() / "Reports/Quarterly-REPORT.md", "numbers");
  write_text(h.g() / "Reports/notes.txt", "The Annual report is late");
  write_text(h.g() / "Reports/both-report.txt", "report");
  // The length covers the six letters and the byte FF, which is never valid in UTF-8. The file
  // holds the word but must not show up as a content match.
  write_text(h.g() / "bin.dat", std::string("report\xFF", 7));
  // The word comes after 300,000 other bytes, and the results below leave this file out.
  write_text(h.g() / "huge.txt", std::string(300'000, 'x') + "report");
  write_text(h.g() / "readme.MD", "x");
  write_text(h.g() / "[x].md", "x");
  write_text(h.g() / "xx.md", "x");
  // This folder's name holds the query too, so it would appear in the results if the walk went
  // through report-link.
  fs::create_directories(h.outside() / "report-dir");
  fs::create_symlink(h.outside(), h.g() / "report-link");
  // An ordinary open of a pipe for reading blocks until a writer comes, so a search that opened
  // this one like a regular file would hang the test.
  ASSERT_EQ(::mkfifo((h.g() / "pipe.txt").c_str(), 0644), 0);

  Json d = h.in_g("REPORT");
  // Results are ordered by lower-cased path: "report-link" precedes "reports" because "-" sorts
  // before "s". both-report.txt matches by name and by content but is listed once, as a name
  // match.
  EXPECT_EQ(h.found(d),
            (std::vector<std::string>{"name:g/report-link", "name:g/Reports", "name:g/Reports/both-report.txt",
                                      "content:g/Reports/notes.txt", "name:g/Reports/Quarterly-REPORT.md"}));
  // Passing over bin.dat and huge.txt does not count as truncation.
  EXPECT_EQ(d["truncated"], false);
  EXPECT_EQ(d["query"], "REPORT");
  EXPECT_EQ(d["nextCursor"], nullptr);
  // The whole object is compared, so an added field would fail here as well as a wrong one.
  EXPECT_EQ(d["results"][0], (Json{{"matchedOn", "name"},
                                   {"name", "report-link"},
                                   {"path", (h.g() / "report-link").native()},
                                   {"type", "symlink"}}));
  EXPECT_EQ(d["results"][1]["type"], "directory");

  // "[" sorts before "r" but after "R", so this order holds only because paths are compared in
  // lower case. The pattern is held against the entry's name alone, not its folder.
  EXPECT_EQ(h.found(h.in_g("*.MD")), (std::vector<std::string>{"name:g/[x].md", "name:g/readme.MD",
                                                               "name:g/Reports/Quarterly-REPORT.md", "name:g/xx.md"}));
  EXPECT_EQ(h.found(h.in_g("?x.md")), (std::vector<std::string>{"name:g/xx.md"}));
  EXPECT_EQ(h.found(h.in_g("[x].md")), (std::vector<std::string>{"name:g/[x].md"}));
  // Links are never read through: a link inside the grant to a file outside
  // it holding the query is not a content match.
  write_text(h.outside() / "secret.txt", "quokka");
  fs::create_symlink(h.outside() / "secret.txt", h.g() / "alias.txt");
  EXPECT_EQ(h.in_g("quokka")["results"], Json::array());
  // A file inside a grant as the root: nothing to walk.
  Json file = h.in_g("x", Json{{"path", (h.g() / "xx.md").native()}});
  // The name and the content of xx.md both hold "x", yet the result is empty: the root itself is
  // not tested, only what lies below it.
  EXPECT_EQ(file["results"], Json::array());
  EXPECT_EQ(file["truncated"], false);
}

TEST(SearchCommand, InputChecks) {
  Search h;
  // The first case is wrong in two ways and shows that the limit is checked before the query. A
  // limit of 0 is refused by the range check, while -1 already fails as a payload. The last cursor
  // is well formed and so gets as far as the check against the query.
  struct Case {
    Json payload;
    std::string expected;
  } cases[] = {
      {Json{{"query", ""}, {"limit", 0}}, "INVALID_LIMIT: limit must be between 1 and 100."},
      {Json{{"query", "a"}, {"limit", 101}}, "INVALID_LIMIT: limit must be between 1 and 100."},
      {Json{{"query", "a"}, {"limit", 100}}, "ok"},
      {Json{{"query", ""}}, "INVALID_QUERY: A query of at most 512 characters is required."},
      {Json{{"query", std::string(513, 'q')}}, "INVALID_QUERY: A query of at most 512 characters is required."},
      {Json{{"query", std::string(512, 'q')}}, "ok"},
      {Json{{"query", "a"}, {"limit", -1}}, "INVALID_PAYLOAD: The command payload is invalid."},
      {Json{{"limit", 5}}, "INVALID_PAYLOAD: The command payload is invalid."},
      {Json{{"query", "a"}, {"path", h.outside().native()}},
       "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova."},
      {Json{{"query", "a"}, {"cursor", ""}}, "INVALID_CURSOR: The cursor version is invalid."},
      {Json{{"query", "a"}, {"cursor", "!!"}}, "INVALID_CURSOR: The cursor is invalid."},
      {Json{{"query", "a"}, {"cursor", encode_cursor(1, std::string(64, '0'))}},
       "INVALID_CURSOR: The cursor does not belong to this query."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(h.exec("files_search", c.payload)), c.expected) << c.payload.dump();
  // A listing cursor is of another version.
  write_text(h.g() / "a", "");
  // With a limit of 1, the second file is what makes the listing return a cursor.
  write_text(h.g() / "b", "");
  Json page = h.data("files_list", Json{{"path", h.g().native()}, {"limit", 1}});
  EXPECT_EQ(outcome(h.search("a", Json{{"cursor", page["nextCursor"]}})),
            "INVALID_CURSOR: The cursor version is invalid.");
}

TEST(SearchCommand, RootsNestedGrantsAndNoGrants) {
  Search h;
  write_text(h.g() / "inner/target.txt", "");
  write_text(h.ro() / "target-ro.txt", "");
  Json all = h.data("files_search", Json{{"query", "target"}});
  EXPECT_EQ(h.found(all), (std::vector<std::string>{"name:g/inner/target.txt", "name:ro/target-ro.txt"}));
  // Grants on nested folders report an entry once per root.
  h.add_grant("00000000-0000-4000-8000-0000000000c1", h.g() / "inner", false);
  EXPECT_EQ(h.found(h.data("files_search", Json{{"query", "target"}})),
            (std::vector<std::string>{"name:g/inner/target.txt", "name:g/inner/target.txt", "name:ro/target-ro.txt"}));

  Search none;
  // The grants are still recorded but their folders are gone, which the search reports as having
  // no grants.
  fs::remove_all(none.g());
  fs::remove_all(none.ro());
  EXPECT_EQ(outcome(none.search("x")), "NO_GRANTS: No folders are currently granted to Qova.");
}

TEST(SearchCommand, PagesAndCursors) {
  Search h;
  // Starting at 100 keeps the numbers at three digits, so text order equals number order: the
  // first page ends at item-109 and the next starts at item-110, with 15 left.
  for (int i = 0; i < 25; ++i) touch(h.g() / ("item-" + std::to_string(100 + i)));
  Json first = h.data("files_search", Json{{"query", "item"}, {"limit", 10}});
  ASSERT_TRUE(first["nextCursor"].is_string());
  EXPECT_EQ(first["results"].size(), 10u);
  // A cursor taken with limit 10 serves limit 50.
  Json rest = h.data("files_search", Json{{"query", "item"}, {"limit", 50}, {"cursor", first["nextCursor"]}});
  EXPECT_EQ(rest["results"].size(), 15u);
  EXPECT_EQ(rest["results"][0]["name"], "item-110");
  EXPECT_EQ(rest["nextCursor"], nullptr);
  // Another query, another set of roots: the cursor does not fit.
  EXPECT_EQ(outcome(h.search("ite", Json{{"cursor", first["nextCursor"]}})),
            "INVALID_CURSOR: The cursor does not belong to this query.");
  // The text is the same but the roots are now g alone instead of all grants, which is enough to
  // refuse the cursor.
  EXPECT_EQ(outcome(h.search("item", Json{{"cursor", first["nextCursor"]}, {"path", h.g().native()}})),
            "INVALID_CURSOR: The cursor does not belong to this query.");
  h.add_grant("00000000-0000-4000-8000-0000000000c2", h.outside(), false);
  EXPECT_EQ(outcome(h.search("item", Json{{"cursor", first["nextCursor"]}})),
            "INVALID_CURSOR: The cursor does not belong to this query.");
}

TEST(SearchCommand, StableOrderOfPathsDifferingInCase) {
  Search h;
  // Listing order is folded name, then raw bytes: "CASE" before "case".
  // Both sort equal by lower-cased path and keep the walk's order.
  touch(h.g() / "case");
  // Needs a file system that tells case apart; otherwise both calls touch one file.
  touch(h.g() / "CASE");
  EXPECT_EQ(h.found(h.in_g("case")), (std::vector<std::string>{"name:g/CASE", "name:g/case"}));
}

TEST(SearchCommand, BoundsSetTruncated) {
  Search h;
  // Level 16 is read, level 17 is not.
  fs::path deep = h.g();
  // Each level adds one folder and one file that matches, so the number of results equals the
  // number of levels read. The folder names do not match the query.
  for (int level = 1; level <= 17; ++level) {
    deep /= "d" + std::to_string(level);
    touch(deep / ("hit-at-" + std::to_string(level)));
  }
  Json d = h.in_g("hit-at");
  EXPECT_EQ(d["results"].size(), 16u);
  EXPECT_EQ(d["truncated"], true);

  // A fresh tree, so that the depth bound met above cannot be what sets the flag.
  Search budget;
  // 33 files of 256 KiB exceed the 8 MiB content budget.
  std::string block(262'144, 'z');
  // 32 blocks of 262,144 bytes are exactly 8 MiB, so the 33rd file is the one that goes over. No
  // name holds "needle", so a match could only come from content.
  for (int i = 0; i < 33; ++i) write_text(budget.g() / ("f" + std::to_string(i)), block);
  EXPECT_EQ(budget.in_g("needle")["truncated"], true);
  // A wildcard query reads no content and spends no budget.
  EXPECT_EQ(budget.in_g("*.none")["truncated"], false);
}

TEST(SearchCommand, EntryLimitCountsEveryEntry) {
  Search h;
  // Exactly 20,000 entries: all examined, and truncated all the same.
  fs::create_directories(h.g() / "many");
  // The folder "many" counts too: 19,999 files and the folder make 20,000.
  for (int i = 0; i < 19'999; ++i) touch(h.g() / "many" / std::to_string(i));
  Json d = h.in_g("19998");
  EXPECT_EQ(h.found(d), (std::vector<std::string>{"name:g/many/19998"}));
  EXPECT_EQ(d["truncated"], true);
  // One entry fewer, 19,999 in all, stays below the limit and clears the flag.
  fs::remove(h.g() / "many/0");
  EXPECT_EQ(h.in_g("19998")["truncated"], false);
}

TEST(SearchCommand, EntryLimitInsideAFolderKeepsItsFirstNamesInListingOrder) {
  Search h;
  // "b" is walked before "a" (the later of two siblings first) and leaves
  // 998 entries for "a": its 998 first by folded name, whatever the case.
  fs::create_directories(h.g() / "a");
  fs::create_directories(h.g() / "b");
  // 20,000 less the two folders and these 19,000 files leaves 998. Their names start with "f", so
  // they cannot match the queries below.
  for (int i = 0; i < 19'000; ++i) touch(h.g() / "b" / ("f" + std::to_string(i)));
  char name[16];
  for (int i = 0; i < 2'100; ++i) {
    // Odd numbers get "n" and even ones "N". In raw byte order all 1,050 "N" names would come
    // first and use up the 998 places, and n00997 would be missed; in folded order the places go
    // to 0 through 997.
    std::snprintf(name, sizeof name, i % 2 ? "n%05d" : "N%05d", i);
    touch(h.g() / "a" / name);
  }
  EXPECT_EQ(h.found(h.in_g("n00997")), (std::vector<std::string>{"name:g/a/n00997"}));
  EXPECT_EQ(h.found(h.in_g("n00996")), (std::vector<std::string>{"name:g/a/N00996"}));
  // N00998 exists but is the first name past the limit, so the flag is the only sign that
  // something was left out.
  Json past = h.in_g("n00998");
  EXPECT_EQ(past["results"], Json::array());
  EXPECT_EQ(past["truncated"], true);
}

TEST(SearchCommand, CancelledSearchStops) {
  Search h;
  touch(h.g() / "a");
  qova::rt::CancelToken token;
  // Cancelled before the search starts, so the outcome does not depend on timing. The file "a"
  // would match, yet the call must give an error and not an empty or partial result.
  token.cancel();
  auto r = search_with_cancel(*h.state().read_grants(), SearchInput{"a", h.g().native(), std::nullopt, 50}, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "FILE_COMMAND_CANCELLED");
  EXPECT_EQ(r.error().message, "The local file command was cancelled.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
