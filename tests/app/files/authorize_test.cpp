/*
 * Checks how a requested path becomes a canonical one and how that is matched against the granted
 * folders. Links are followed to where they lead, unless the caller asks to keep the final
 * component, as deleting or moving a link needs. The grant that lies deepest above the result then
 * decides, and its write flag limits the access. The tests build real directory trees, because the
 * answers depend on links and on what exists at the time of the call.
 */
#include "src/files/authorize.h"

#include <gtest/gtest.h>

#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::touch;

// The id comes from the folder's last component, so a table row can name the deciding grant, such
// as id-Secret for a/Secret.
FileGrant grant(const fs::path& p, bool write) { return FileGrant{"id-" + p.filename().string(), p, "", write, 0}; }

// Puts the path, or the code with its message, into one string, so a single column can state
// either outcome.
std::string describe(const FileResult<Path>& r) {
  return r ? "ok " + r->native() : r.error().code + " " + r.error().message;
}

TEST(Canonicalize, ExistingMissingAndLinkedPaths) {
  TempDir t;
  // Expected paths are built on this string, which works only while the temporary directory's own
  // path contains no links.
  const std::string d = t.path();
  fs::create_directories(t / "g/sub");
  touch(t / "g/file.txt");
  fs::create_symlink(t / "g/sub", t / "g/to-sub");
  fs::create_symlink(t / "g/nowhere", t / "g/dangling");

  // The part of a path that exists is resolved on disk and the missing rest is appended as
  // written, so g/to-sub/new/deeper.txt becomes g/sub/new/deeper.txt. In a missing part ".." has
  // no directory to go up from and is refused. KeepLeaf resolves the parent only and then adds the
  // name, so it needs both: "/" and a path ending in ".." are errors.
  struct Case {
    // A string with its own length, because one row holds a NUL byte; that row passes its length
    // of 8, or the text would end before the NUL.
    std::string path;
    Leaf leaf;
    std::string expected;
  } cases[] = {
      {d + "/g/file.txt", Leaf::Resolve, "ok " + d + "/g/file.txt"},
      {d + "//g/./sub/../file.txt", Leaf::Resolve, "ok " + d + "/g/file.txt"},
      {d + "/g/to-sub", Leaf::Resolve, "ok " + d + "/g/sub"},
      {d + "/g/to-sub/new/deeper.txt", Leaf::Resolve, "ok " + d + "/g/sub/new/deeper.txt"},
      // "." in a part that does not exist names nothing.
      {d + "/g/missing/./x", Leaf::Resolve, "INVALID_PATH The path contains an invalid component."},
      {d + "/g/./missing/x", Leaf::Resolve, "ok " + d + "/g/missing/x"},
      // Seen through a dangling link nothing can be read: the link stays.
      {d + "/g/dangling", Leaf::Resolve, "ok " + d + "/g/dangling"},
      {d + "/g/missing/../x", Leaf::Resolve, "INVALID_PATH Could not resolve the path."},
      {d + "/g/to-sub", Leaf::KeepLeaf, "ok " + d + "/g/to-sub"},
      {d + "/g/to-sub/", Leaf::KeepLeaf, "ok " + d + "/g/to-sub"},
      {d + "/g/sub/..", Leaf::Resolve, "ok " + d + "/g"},
      {d + "/g/sub/..", Leaf::KeepLeaf, "INVALID_PATH The path has no final component."},
      {"/", Leaf::KeepLeaf, "INVALID_PATH The path has no parent."},
      {"/", Leaf::Resolve, "ok /"},
      {"g/file.txt", Leaf::Resolve, "INVALID_PATH An absolute path is required."},
      {std::string("/tmp/a\0b", 8), Leaf::Resolve, "INVALID_PATH The path is invalid."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(canonicalize_for_access(c.path, c.leaf)), c.expected) << c.path;
}

// The deepest grant overrides those above it in both directions: a/Secret is read-only inside the
// writable a, and ro/rw is writable inside the read-only ro.
TEST(Authorize, DeepestGrantDecidesAndPrefixesAreComponentWise) {
  TempDir t;
  fs::create_directories(t / "a/Secret/deep");
  fs::create_directories(t / "a/Open/inner");
  fs::create_directories(t / "a/Other");
  fs::create_directories(t / "ro/rw");
  fs::create_directories(t / "Projects");
  // Shares its first letters with the granted Projects but is another folder; a plain text prefix
  // test would let it through.
  fs::create_directories(t / "ProjectsOld/x");
  GrantStore store{
      1,
      {grant(t / "a", true), grant(t / "a/Secret", false), grant(t / "ro", false), grant(t / "ro/rw", true),
       grant(t / "Projects", false),
       // The same folder twice: the first stored decides.
       FileGrant{"dup-first", t / "a/Open", "", false, 0}, FileGrant{"dup-second", t / "a/Open", "", true, 0}}};

  struct Case {
    std::string rel;
    Access access;
    std::string expected;  // the deciding grant's id or the error code
  } cases[] = {
      {"a/Secret/deep/f.txt", Access::Write, "GRANT_READ_ONLY"},
      {"a/Secret/deep", Access::Read, "id-Secret"},
      {"a/Other/new.txt", Access::Write, "id-a"},
      {"a", Access::Write, "id-a"},
      {"ro/rw/new.txt", Access::Write, "id-rw"},
      {"ro/x.txt", Access::Write, "GRANT_READ_ONLY"},
      {"Projects", Access::Read, "id-Projects"},
      {"ProjectsOld/x", Access::Read, "PATH_OUTSIDE_GRANTS"},
      {"a/Open/inner/f", Access::Write, "GRANT_READ_ONLY"},
      {"a/Open/inner/f", Access::Read, "dup-first"},
  };
  for (const auto& c : cases) {
    auto r = authorize(store, (t.path() / c.rel).native(), c.access, Leaf::Resolve);
    // A granted row is compared by the id of the deciding grant and a refused one by its error
    // code.
    EXPECT_EQ(r ? r->grant->id : r.error().code, c.expected) << c.rel;
  }
  auto denied = authorize(store, (t / "a/Secret/x").native(), Access::Write, Leaf::Resolve);
  EXPECT_EQ(denied.error().message, "The matching folder grant is read-only.");
  auto outside = authorize(store, "/etc/passwd", Access::Read, Leaf::Resolve);
  EXPECT_EQ(outside.error().message, "The path is outside the folders currently granted to Qova.");
  EXPECT_EQ(authorize(GrantStore{}, t.path().native(), Access::Read, Leaf::Resolve).error().code,
            "PATH_OUTSIDE_GRANTS");
}

TEST(Authorize, PathLengthIsCountedInBytes) {
  TempDir t;
  GrantStore store{1, {grant(t.path(), true)}};
  // A missing tail of 200-byte names up to exactly 4096 bytes.
  std::string p = t.path().native();
  while (p.size() + 201 <= 4096) p += "/" + std::string(200, 'n');
  // The loop stops when another 201 bytes would not fit, so this last name has at most 199 bytes.
  // With p at 3,950 bytes, for example, a slash and 145 letters reach 4096.
  p += "/" + std::string(4096 - p.size() - 1, 'e');
  ASSERT_EQ(p.size(), 4096u);
  auto ok = authorize(store, p, Access::Write, Leaf::Resolve);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->path.native(), p);
  // One byte over the limit and no path at all give the same error.
  for (const std::string& bad : {p + "x", std::string()}) {
    auto r = authorize(store, bad, Access::Read, Leaf::Resolve);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code + " " + r.error().message, "INVALID_PATH A valid path is required.");
  }
}

TEST(Authorize, LinksAreJudgedByWhereTheyLead) {
  TempDir t;
  fs::create_directories(t / "g");
  fs::create_directories(t / "outside");
  touch(t / "outside/secret.txt");
  fs::create_symlink(t / "outside", t / "g/escape");
  fs::create_symlink(t / "outside/secret.txt", t / "g/secret-link");
  GrantStore store{1, {grant(t / "g", true)}};

  // The last path does not exist, but its existing part already leads outside through the link, so
  // a new file there is refused too.
  for (std::string rel : {"g/escape", "g/escape/secret.txt", "g/secret-link", "g/escape/new.txt"}) {
    auto r = authorize(store, (t.path() / rel).native(), Access::Read, Leaf::Resolve);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().code, "PATH_OUTSIDE_GRANTS") << rel;
  }
  // The link itself lies in the grant: it may be deleted or moved.
  auto leaf = authorize(store, (t / "g/escape").native(), Access::Write, Leaf::KeepLeaf);
  ASSERT_TRUE(leaf);
  // The result names the link itself, so a later delete or move acts on it and not on the folder
  // it leads to.
  EXPECT_EQ(leaf->path, t / "g/escape");
}

TEST(Authorize, GrantRootsAreResolvedAtEveryCheck) {
  TempDir t;
  fs::create_directories(t / "g/sub");
  fs::create_directories(t / "elsewhere");
  GrantStore store{1, {grant(t / "g", false)}};
  ASSERT_TRUE(authorize(store, (t / "g/sub").native(), Access::Read, Leaf::Resolve));
  // The grant keeps the old path and does not follow the folder to its new name.
  fs::rename(t / "g", t / "moved");
  // The grant stays listed, but nothing under its old place is inside it.
  EXPECT_EQ(authorize(store, (t / "g/sub").native(), Access::Read, Leaf::Resolve).error().code, "PATH_OUTSIDE_GRANTS");
  EXPECT_EQ(authorize(store, (t / "moved/sub").native(), Access::Read, Leaf::Resolve).error().code,
            "PATH_OUTSIDE_GRANTS");
  // A new folder at the old path brings the grant back into force: it is tied to the path, not to
  // the directory that stood there when it was given.
  fs::create_directories(t / "g");
  EXPECT_TRUE(authorize(store, (t / "g/new").native(), Access::Read, Leaf::Resolve));
}

// The root has no last component, so the whole path is shown. A last component that is not valid
// UTF-8 also gives the whole path, with the bad byte replaced by U+FFFD.
TEST(DisplayName, LastValidComponentOrTheWholePath) {
  EXPECT_EQ(display_name("/Users/a/Projects"), "Projects");
  EXPECT_EQ(display_name("/"), "/");
  EXPECT_EQ(display_name("/data/bad\xff"), "/data/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
