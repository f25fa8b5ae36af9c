/*
 * Tests directory listing in pages: the order of the names, the text of the cursors, the reuse of
 * directory passes and the handling of links. Most tests use the Listing fixture, which grants one
 * folder and sends files_list commands; a cursor from one answer goes into the next request until
 * it comes back null. The last tests call list_canonical, directory_page and media_type_for
 * directly. Names sort by directory_key, the lower case form first and the raw bytes second, and a
 * cursor carries both parts. The passes kept in the state are shared between requests, so some
 * tests count them around their calls.
 */
#include "src/files/listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/base/sha256.h"
#include "src/files/cursor.h"
#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::TempDir;
using testing::touch;

// A harness with a writable grant of <tmp>/g.
struct Listing : Harness {
  Listing() {
    fs::create_directories(g());
    // The folder is made before the grant file is loaded, because loading drops a grant whose
    // folder is missing.
    testing::write_grant_file(
        grants_file(), Json::array({testing::grant_entry("00000000-0000-4000-8000-000000000001", g().native(), true)}));
    load();
  }
  fs::path g() const { return tmp() / "g"; }
  // The extra arguments come by value, so adding the path does not change the caller's object.
  Json list(const fs::path& dir, Json extra = Json::object()) {
    extra["path"] = dir.native();
    return exec("files_list", extra);
  }
  // Every name and every next cursor, page by page.
  std::pair<std::vector<std::string>, std::vector<std::string>> paging(const fs::path& dir, int limit) {
    std::vector<std::string> names, cursors;
    Json cursor = nullptr;
    // The bound ends the loop if a faulty cursor keeps leading to further pages. It is far above
    // the 1000 pages that the largest folder here could need.
    for (int guard = 0; guard < 2000; ++guard) {
      Json e = list(dir, Json{{"limit", limit}, {"cursor", cursor}});
      if (e["success"] != true) {
        // Records the failure and goes on; the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        ADD_FAILURE() << e;
        break;
      }
      for (const auto& entry : e["data"]["entries"]) names.push_back(entry["name"]);
      cursor = e["data"]["nextCursor"];
      if (cursor.is_null()) break;
      // The final null is not stored, so there is one cursor fewer than there are pages.
      cursors.push_back(cursor);
    }
    return {names, cursors};
  }
  std::vector<std::string> all_names(const fs::path& dir, int limit) { return paging(dir, limit).first; }
};

std::vector<std::string> names_of(const Json& envelope) {
  std::vector<std::string> out;
  for (const auto& e : envelope["data"]["entries"]) out.push_back(e["name"]);
  return out;
}

TEST(DirectoryKey, FullLowerCaseThenRawBytes) {
  EXPECT_EQ(directory_key("README").folded, "readme");
  // The capital sigma at the end of a word becomes the final form, so lower casing has to look at
  // the whole name and not at one character at a time.
  EXPECT_EQ(directory_key("\xCE\x91\xCE\xA3").folded, "\xCE\xB1\xCF\x82");  // ΑΣ -> ας (final sigma)
  EXPECT_EQ(directory_key("\xC4\xB0").folded, "i\xCC\x87");                 // İ -> i + combining dot
  // The folded part must be valid text, so the bad byte becomes U+FFFD. The raw part keeps the
  // byte, which still tells apart two names that fold alike.
  EXPECT_EQ(directory_key("bad\xff").folded, "bad\xEF\xBF\xBD");
  EXPECT_EQ(directory_key("bad\xff").raw, "bad\xff");
  // Both fold to "a.txt", so the raw bytes decide: 'A' is 0x41 and 'a' is 0x61.
  EXPECT_LT(directory_key("A.txt"), directory_key("a.txt"));
  EXPECT_LT(directory_key("a.txt"), directory_key("b.txt"));
  EXPECT_LT(directory_key("ab"), directory_key("abc"));  // a proper prefix first
}

TEST(FilesList, CaseFoldedOrderAcrossPages) {
  Listing h;
  // These are the names, not their order. Some literals are split because a hex escape takes in
  // any hex digits that follow, here the "a" and the "c".
  const std::vector<std::string> expected = {"A.txt",
                                             "a.txt",
                                             "b.txt",
                                             ".hidden",
                                             "README",
                                             "Readme",
                                             "readme",
                                             "\xC3\xA9"
                                             "a",
                                             "\xC3\x89"
                                             "clair",
                                             "\xCE\x91\xCE\xA3"};
  // ".hidden" folds to ".hidden" (0x2E) and sorts before letters.
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return directory_key(a) < directory_key(b); });
  for (const auto& n : expected) touch(h.g() / n);
  // A limit of 200 puts the ten names on one page, which checks the order before cursors come into
  // play.
  ASSERT_EQ(h.all_names(h.g(), 200), sorted);
  EXPECT_EQ(sorted.front(), ".hidden");
  // One name with a dot and three ending in ".txt" come first, which puts the readme group at 4 to
  // 6. All three fold to "readme" and follow the order of their raw bytes.
  EXPECT_EQ(std::vector<std::string>(sorted.begin() + 4, sorted.begin() + 7),
            (std::vector<std::string>{"README", "Readme", "readme"}));
  // With a limit of 1 a cursor falls between names that fold alike, where the folded part alone
  // could not tell what comes next. With 9 the last page holds a single name.
  for (int limit : {1, 2, 3, 9}) EXPECT_EQ(h.all_names(h.g(), limit), sorted) << limit;
}

TEST(FilesList, PageBoundariesAndLimits) {
  Listing h;
  for (auto* n : {"a", "b", "c"}) touch(h.g() / n);
  // The page is exactly full and nothing follows, so there must be no cursor that would lead to an
  // empty page.
  Json exact = h.list(h.g(), Json{{"limit", 3}});
  EXPECT_EQ(names_of(exact), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(exact["data"]["nextCursor"].is_null());
  EXPECT_EQ(exact["data"]["path"], h.g().native());

  Json first = h.list(h.g(), Json{{"limit", 2}});
  ASSERT_TRUE(first["data"]["nextCursor"].is_string());
  Json second = h.list(h.g(), Json{{"limit", 2}, {"cursor", first["data"]["nextCursor"]}});
  EXPECT_EQ(names_of(second), std::vector<std::string>{"c"});
  EXPECT_TRUE(second["data"]["nextCursor"].is_null());

  // The values just outside the range on either side are rejected, not moved into it.
  for (int bad : {0, 201})
    EXPECT_EQ(testing::envelope_error(h.list(h.g(), Json{{"limit", bad}})),
              "INVALID_LIMIT: limit must be between 1 and 200.");
  EXPECT_EQ(h.list(h.g(), Json{{"limit", 200}})["success"], true);

  // This folder lies beside the grant and not in it. It exists, so the refusal at the end is about
  // the grant and not about a missing folder.
  fs::create_directories(h.tmp() / "empty-in-g");
  fs::create_directories(h.g() / "empty");
  // The text is compared to fix the whole answer: an empty array, an explicit null and no further
  // keys.
  EXPECT_EQ(h.list(h.g() / "empty")["data"].dump(),
            R"({"entries":[],"nextCursor":null,"path":")" + (h.g() / "empty").native() + R"("})");
  EXPECT_EQ(testing::envelope_error(h.list(h.g() / "a")), "NOT_A_DIRECTORY: The path is not a directory.");
  EXPECT_EQ(testing::envelope_error(h.list(h.g() / "missing")), "NOT_FOUND: The directory is unavailable.");
  EXPECT_EQ(h.list(h.tmp() / "empty-in-g")["error"], "PATH_OUTSIDE_GRANTS");
}

TEST(FilesList, KeyCursorsSurviveChangesBetweenPages) {
  Listing h;
  for (auto* n : {"b", "d", "f"}) touch(h.g() / n);
  // The cursor now stands for the key of "b" and not for a count of entries.
  Json first = h.list(h.g(), Json{{"limit", 1}});
  ASSERT_EQ(names_of(first), std::vector<std::string>{"b"});
  touch(h.g() / "a");  // before the cursor key: not on a later page
  touch(h.g() / "c");  // after it: listed
  fs::remove(h.g() / "d");
  // The folder now holds a, b, c and f. A cursor that merely skipped one entry would give "b" a
  // second time; the key goes on with "c".
  Json second = h.list(h.g(), Json{{"limit", 5}, {"cursor", first["data"]["nextCursor"]}});
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"c", "f"}));
}

TEST(FilesList, PagingAStillDirectoryReusesOnePassUntilItChanges) {
  Listing h;
  const fs::path big = h.g() / "big";
  fs::create_directories(big);
  std::vector<std::string> sorted;
  // The three forms mix cases and a letter outside ASCII, so neither byte order nor order of
  // creation gives the expected result: folded, the "note" names come before the "Report" names.
  for (int i = 0; i < 1000; ++i) {
    const char* form = i % 3 == 0   ? "Report-{:04}.md"
                       : i % 3 == 1 ? "note-{:04}.txt"
                                    : "\xC3\x89"
                                      "bauche-{:04}";
    sorted.push_back(fmt::format(fmt::runtime(form), i));
    touch(big / sorted.back());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return directory_key(a) < directory_key(b); });
  auto paging = [&](int limit) { return h.paging(big, limit); };
  // A directory changed moments ago is passed over afresh for every page.
  auto passes = h.state().list_passes().made();
  auto fresh = paging(10);
  EXPECT_EQ(fresh.first, sorted);
  // 1000 names at 10 a page make 100 pages, with at least one pass for each.
  EXPECT_GE(h.state().list_passes().made() - passes, 100u);

  // Once it has been still for a while, one pass serves every following page,
  // with the same names and cursors.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // still past the three seconds that rule it
  passes = h.state().list_passes().made();
  // Compares names and cursors, so a page from a kept pass cannot be told from one read afresh.
  EXPECT_EQ(paging(10), fresh);
  EXPECT_LE(h.state().list_passes().made() - passes, 2u);
  passes = h.state().list_passes().made();
  EXPECT_EQ(paging(7).first, sorted);
  // The kept pass does not depend on the page size: pages of 7 are cut from the one made for pages
  // of 10.
  EXPECT_EQ(h.state().list_passes().made() - passes, 0u);

  // A change between pages makes a new pass: an entry after the cursor
  // appears, one removed goes.
  Json first = h.list(big, Json{{"limit", 10}});
  Json second = h.list(big, Json{{"limit", 10}, {"cursor", first["data"]["nextCursor"]}});
  EXPECT_EQ(names_of(second), std::vector<std::string>(sorted.begin() + 10, sorted.begin() + 20));
  touch(big / "zzz-new");
  fs::remove(big / sorted[25]);
  Json third = h.list(big, Json{{"limit", 10}, {"cursor", second["data"]["nextCursor"]}});
  // The third page would be entries 20 to 29. Entry 25 has been removed, so eleven names are
  // taken, 20 to 30, and the one at offset 5 is erased, which leaves ten.
  std::vector<std::string> expected(sorted.begin() + 20, sorted.begin() + 31);
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(names_of(third), expected);
  std::vector<std::string> after_change = sorted;
  after_change.erase(after_change.begin() + 25);
  after_change.push_back("zzz-new");
  // Sorted again because "zzz-new" does not belong at the end: the names starting with an accented
  // e fold to a first byte of 0xC3, which is above 'z'.
  std::sort(after_change.begin(), after_change.end(),
            [](const std::string& a, const std::string& b) { return directory_key(a) < directory_key(b); });
  EXPECT_EQ(paging(10).first, after_change);

  // A revoked grant drops what was kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // still again, so a pass is kept
  paging(10);
  // Called directly here, in place of revoking a grant.
  h.state().list_passes().forget();
  passes = h.state().list_passes().made();
  paging(100);
  // Ten pages cost two passes: a page of the kept pass would have cost none, and ten separate
  // passes would mean that nothing was kept again.
  EXPECT_EQ(h.state().list_passes().made() - passes, 2u);
}

// Pagers at once each build a full pass; those being built count against the
// same budget as the kept ones, so that many at once stay within it (a pass
// that finds no room pages by bounded passes instead, with the same names).
TEST(FilesList, PassesBeingBuiltShareTheBudgetOfTheKeptOnes) {
  Listing h;
  constexpr int kFolders = 8;
  std::vector<std::vector<std::string>> expected(kFolders);
  for (int f = 0; f < kFolders; ++f) {
    const fs::path dir = h.g() / fmt::format("folder-{}", f);
    fs::create_directories(dir);
    for (int i = 0; i < 800; ++i) {
      // Long names make a pass large enough for a few of them to reach the budget.
      expected[f].push_back(fmt::format("a-fairly-long-file-name-of-folder-{}-{:04}.txt", f, i));
      touch(dir / expected[f].back());
    }
    std::sort(expected[f].begin(), expected[f].end(),
              [](const std::string& a, const std::string& b) { return directory_key(a) < directory_key(b); });
  }
  constexpr std::size_t kBudget = 256u << 10;  // about two of these passes
  // Set before any thread starts, so that no pass is built under another budget.
  h.state().list_passes().set_budget(kBudget);
  // Sized in advance, so each thread assigns to its own element and no lock is needed.
  std::vector<std::vector<std::string>> got(kFolders);
  std::vector<std::thread> pagers;
  for (int f = 0; f < kFolders; ++f)
    pagers.emplace_back([&, f] { got[f] = h.all_names(h.g() / fmt::format("folder-{}", f), 40); });
  for (auto& t : pagers) t.join();
  // Read before the budget is cut to zero and the kept passes are dropped.
  const std::size_t peak = h.state().list_passes().bytes_peak();
  h.state().list_passes().set_budget(0);
  h.state().list_passes().forget();
  EXPECT_EQ(got, expected);
  // A peak of zero would meet the upper bound as well, so this shows that passes were really
  // counted.
  EXPECT_GT(peak, 0u);
  EXPECT_LE(peak, kBudget);
}

// Clients hold on to cursors, so their text is checked piece by piece: the version, the
// fingerprint of the directory, the folded name and the raw name.
TEST(FilesList, CursorTextAndFingerprintsHaveTheirFixedForm) {
  Listing h;
  for (auto* n : {"One", "two"}) touch(h.g() / n);
  Json page = h.list(h.g(), Json{{"limit", 1}});
  std::string text = qova::base::base64url_decode(page["data"]["nextCursor"].get<std::string>()).value();
  using qova::base::base64url_encode;
  // The length is given because the literal contains NUL bytes; without it the string would end
  // after "list". The count is 5 bytes for "list" with its NUL and 19 for the rest.
  std::string fp =
      qova::base::sha256_hex(std::string("list\0name-folded-raw-v2\0", 24) + h.g().native() + std::string("\0", 1));
  EXPECT_EQ(text, "2:" + fp + ":" + base64url_encode("one") + ":" + base64url_encode("One"));
  // The version 1 fingerprint lacks the part that names the sort order, so it differs from the
  // version 2 one for the same directory.
  EXPECT_EQ(list_fingerprint_v1(h.g()),
            qova::base::sha256_hex("list" + std::string("\0", 1) + h.g().native() + std::string("\0", 1)));
  // Another form of the same directory accepts the cursor.
  fs::create_directories(h.g() / "sub");
  Json again = h.list(h.g() / "sub/..", Json{{"cursor", page["data"]["nextCursor"]}});
  // The fingerprint is made from the resolved path, so "sub/.." counts as the same directory. The
  // new "sub" is listed because it sorts after the cursor's "one".
  EXPECT_EQ(names_of(again), (std::vector<std::string>{"sub", "two"}));
}

TEST(FilesList, CursorsThatCannotBeUsed) {
  Listing h;
  // Holds the same names as its parent, so nothing but the fingerprint can tell the two cursors
  // apart.
  fs::create_directories(h.g() / "other");
  for (auto* n : {"a", "b", "c"}) {
    touch(h.g() / n);
    touch(h.g() / "other" / n);
  }
  std::string other = h.list(h.g() / "other", Json{{"limit", 1}})["data"]["nextCursor"];
  // The right fingerprint for this directory, so the version 2 cases built with it fail on their
  // keys and not on the directory.
  std::string fp2 = list_fingerprint_v2(h.g());
  auto b64 = [](const std::string& s) { return qova::base::base64url_encode(s); };
  // In "QR" the first character gives six bits and the second the last two bits of one byte, so
  // its four low bits must be zero. Q ends in 0000, which makes "QQ" the letter 'A'; R ends in
  // 0001 and is refused. Otherwise one cursor could be written in several ways.
  struct Case {
    std::string name;
    std::string cursor;
    std::string expected;
  } cases[] = {
      {"another directory", other, "The cursor does not belong to this directory."},
      {"search cursor", encode_cursor(1, cursor_fingerprint({"search", "q"})),
       "The cursor does not belong to this query."},
      {"empty", "", "The cursor version is invalid."},
      {"version 3", b64("3:x"), "The cursor version is invalid."},
      {"too long", std::string(2049, 'A'), "The cursor is invalid."},
      {"padding", b64("1:0:" + list_fingerprint_v1(h.g())) + "=", "The cursor is invalid."},
      {"standard alphabet", "+/+/", "The cursor is invalid."},
      {"unused bits", "QR", "The cursor is invalid."},  // "Q" is 'A' only with zero low bits
      {"not UTF-8", b64("\xff\xfe"), "The cursor is invalid."},
      {"v2 without key", b64("2:" + fp2), "The cursor is invalid."},
      {"v2 empty raw", b64("2:" + fp2 + ":" + b64("a") + ":"), "The cursor is invalid."},
      {"v2 folded not UTF-8", b64("2:" + fp2 + ":" + b64("\xff") + ":" + b64("a")), "The cursor is invalid."},
      {"v1 without offset", b64("1"), "The cursor is invalid."},
      {"v1 bad offset", b64("1:x:" + list_fingerprint_v1(h.g())), "The cursor is invalid."},
      {"v1 no fingerprint", b64("1:5"), "The cursor does not belong to this query."},
  };
  for (const auto& c : cases) {
    Json e = h.list(h.g(), Json{{"cursor", c.cursor}});
    // The code is the same for each case; just the sentence tells the reasons apart.
    EXPECT_EQ(testing::envelope_error(e), "INVALID_CURSOR: " + c.expected) << c.name;
  }
}

TEST(FilesList, VersionOneOffsetsPageFromTheStart) {
  Listing h;
  std::vector<std::string> names;
  for (int i = 0; i < 450; ++i) {
    char buf[8];
    // Three digits with leading zeros make the name order equal the number order. A name takes
    // five bytes with its end, which fits the buffer.
    std::snprintf(buf, sizeof buf, "f%03d", i);
    names.push_back(buf);
    touch(h.g() / buf);
  }
  std::string fp = list_fingerprint_v1(h.g());
  struct Case {
    // The number of entries to skip from the start of the sorted list.
    std::uint64_t offset;
    std::vector<std::string> expected;
    // Whether a next cursor is expected. From 448 the last two of the 450 names fill the page
    // exactly and none follows; an offset at or past the end gives an empty page, not an error.
    bool more;
  } cases[] = {
      {0, {"f000", "f001"}, true},
      {5, {"f005", "f006"}, true},
      {410, {"f410", "f411"}, true},
      {448, {"f448", "f449"}, false},
      {449, {"f449"}, false},
      {450, {}, false},
      {10000, {}, false},
  };
  for (const auto& c : cases) {
    Json e = h.list(h.g(), Json{{"limit", 2}, {"cursor", encode_cursor(c.offset, fp)}});
    EXPECT_EQ(names_of(e), c.expected) << c.offset;
    EXPECT_EQ(e["data"]["nextCursor"].is_string(), c.more) << c.offset;
  }
  // "+" before the offset is accepted.
  Json plus = h.list(h.g(), Json{{"limit", 1}, {"cursor", qova::base::base64url_encode("1:+7:" + fp)}});
  EXPECT_EQ(names_of(plus), std::vector<std::string>{"f007"});
}

TEST(FilesList, EntriesDescribeLinksAndOddNames) {
  Listing h;
  fs::create_directories(h.g() / "real/inner");
  fs::create_symlink(h.g() / "real", h.g() / "link-to-real");
  testing::write_text(h.g() / "bad\xff.txt", "xyz");
  // Modified before the epoch: no time can be given.
  touch(h.g() / "old");
  // Leaves the access time alone and sets the modification time to ten seconds before the epoch.
  timespec times[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (h.g() / "old").c_str(), times, 0), 0);

  Json e = h.list(h.g());
  ASSERT_EQ(e["success"], true) << e;
  // Found by path, because the name of an entry that is not UTF-8 is given as empty.
  std::map<std::string, Json> by_path;
  for (const auto& entry : e["data"]["entries"]) by_path[entry["path"]] = entry;
  const Json& link = by_path.at((h.g() / "link-to-real").native());
  EXPECT_EQ(link["type"], "symlink");
  // The size of a link is the length of the path it holds, not the size of what it leads to.
  EXPECT_EQ(link["sizeBytes"], (h.g() / "real").native().size());
  const Json& bad = by_path.at((h.g() / "bad\xEF\xBF\xBD.txt").native());
  EXPECT_EQ(bad["name"], "");
  EXPECT_EQ(bad["sizeBytes"], 3);
  EXPECT_TRUE(by_path.at((h.g() / "old").native())["modifiedAt"].is_null());
  EXPECT_EQ(by_path.at((h.g() / "real").native())["type"], "directory");

  // A link to a directory is listed as its target.
  Json through = h.list(h.g() / "link-to-real");
  // The answer gives the resolved path, so paths built from it no longer go through the link.
  EXPECT_EQ(through["data"]["path"], (h.g() / "real").native());
  EXPECT_EQ(names_of(through), std::vector<std::string>{"inner"});

  // Paging goes past a name that is not UTF-8: the cursor keeps its bytes.
  EXPECT_EQ(h.all_names(h.g(), 1).size(), 4u);
}

TEST(FilesList, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  TempDir t;
  fs::create_directories(t / "g/sub");
  fs::create_directories(t / "outside");
  touch(t / "outside/secret.txt");
  GrantStore store{1, {FileGrant{"id", t / "g", "g", false, 0}}};
  ListInput input{(t / "g/sub").native(), std::nullopt, 100};
  ListPasses passes;
  // The listing works while "sub" is a real folder, so the failures below come from the swap.
  ASSERT_TRUE(list_with_cancel(store, input, qova::rt::CancelToken(), passes));

  // The state after the check: "sub" has become a link out of the grant.
  fs::remove(t / "g/sub");
  fs::create_symlink(t / "outside", t / "g/sub");
  // Takes a path that has already been checked, so calling it directly is the same as arriving
  // between the check and the opening of the folder.
  auto listed = list_canonical(t / "g/sub", input, qova::rt::CancelToken(), passes);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "NOT_FOUND");
  auto page = directory_page(t / "g/sub", std::nullopt, 10, nullptr);
  ASSERT_FALSE(page);
  // The lower layer refuses with its own message, which list_canonical turns into NOT_FOUND.
  EXPECT_EQ(page.error().message, "Could not read the directory.");
  // A link higher up is refused the same way.
  fs::rename(t / "g", t / "g-real");
  fs::create_symlink(t / "g-real", t / "g");
  // Here the link leads to a real folder and is still refused: what matters is that the path
  // contains a link, not where it goes.
  EXPECT_FALSE(directory_page(t / "g", std::nullopt, 10, nullptr));
  EXPECT_FALSE(metadata_no_symlinks(t / "g/sub"));
}

TEST(DirectoryPage, StopsWhenCancelled) {
  TempDir t;
  touch(t / "a");
  qova::rt::CancelToken token;
  // Cancelled before the call, so the outcome does not depend on timing.
  token.cancel();
  auto page = directory_page(t.path(), std::nullopt, 10, &token);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code + ": " + page.error().message,
            "FILE_COMMAND_CANCELLED: The local file command was cancelled.");
  ListPasses passes;
  auto listed = list_canonical(t.path(), ListInput{t.path().native(), std::nullopt, 10}, token, passes);
  // The cancellation keeps its own code on the way up and is not reported as a missing directory.
  EXPECT_EQ(listed.error().code, "FILE_COMMAND_CANCELLED");
}

TEST(MediaType, ByExtensionIgnoringAsciiCase) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/d/report.PDF", "application/pdf"},
      {"/d/photo.JPEG", "image/jpeg"},
      {"/d/a.jpg", "image/jpeg"},
      {"/d/n.md", "text/markdown"},
      {"/d/t.txt", "text/plain"},
      {"/d/c.csv", "text/csv"},
      {"/d/j.json", "application/json"},
      {"/d/z.zip", "application/zip"},
      {"/d/p.png", "image/png"},
      {"/d/g.gif", "image/gif"},
      {"/d/w.webp", "image/webp"},
      {"/d/s.svg", "image/svg+xml"},
      {"/d/m.mp3", "audio/mpeg"},
      {"/d/w.wav", "audio/wav"},
      {"/d/v.mp4", "video/mp4"},
      {"/d/q.mov", "video/quicktime"},
      {"/d/.md", "application/octet-stream"},
      {"/d/archive.tar.gz", "application/octet-stream"},
      {"/d/noext", "application/octet-stream"},
      {"/d/x.m\xff", "application/octet-stream"},
      {"/d/.config.json", "application/json"},
  };
  // The last extension alone counts, so "archive.tar.gz" is looked up as "gz" and gets the general
  // type. A leading dot starts no extension: ".md" has none, while ".config.json" has "json".
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
