// Installing update packages: what a package may hold, and that a refused
// package leaves the installed tree as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>

#include "platform/shell/plugins/package.h"
#include "shell_plugins/support.h"

namespace qova_plugin_tests {
namespace {

using qova::shell::plugins::package::declared_version;
using qova::shell::plugins::package::install_tree;
using qova::shell::plugins::package::remove_leftover_staging;

// Builds a .tar.gz with Python's tarfile from (kind, name, payload) rows:
// kind "file" (payload: contents), "dir", "link" (payload: target),
// "hardlink" (payload: target), "fifo".
std::string make_tar(const TempDir& dir, const std::vector<std::array<std::string, 3>>& rows) {
  // The rows travel as one JSON argument, so names and link targets reach tarfile without shell
  // quoting. TarInfo takes names such as "/tmp/evil" or "a/../../b" as given, which lets the tests
  // build packages an ordinary archiver might alter. A file whose name ends in ".suid" gets mode
  // 4755, the others 0644.
  std::string script = R"PY(
import io, sys, tarfile, json
rows = json.loads(sys.argv[2])
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT) as t:
    for kind, name, payload in rows:
        info = tarfile.TarInfo(name)
        data = None
        if kind == "file":
            data = payload.encode()
            info.size = len(data)
            info.mode = 0o4755 if name.endswith(".suid") else 0o644
        elif kind == "dir":
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
        elif kind == "link":
            info.type = tarfile.SYMTYPE
            info.linkname = payload
        elif kind == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = payload
        elif kind == "fifo":
            info.type = tarfile.FIFOTYPE
        t.addfile(info, io.BytesIO(data) if data is not None else None)
)PY";
  nlohmann::json j = nlohmann::json::array();
  for (const auto& r : rows) j.push_back({r[0], r[1], r[2]});
  // The archive stays in dir after its bytes are read. Where the target lies directly in dir, it
  // is a neighbour of the target and would show up in siblings.
  auto out = dir / "p.tar.gz";
  auto [rc, text] = run({"python3", "-c", script, out.string(), j.dump()});
  EXPECT_EQ(rc, 0) << text;
  return read_file(out);
}

// A view without a copy: the string must outlive the span, so callers pass a named string and not
// a temporary one.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Lists the names beside the target, and the target itself, in no fixed order. A staging folder
// that an install failed to clean up would appear here.
std::vector<std::string> siblings(const fs::path& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(target.parent_path())) out.push_back(e.path().filename().string());
  return out;
}

// Each package breaks one rule. Besides the error, the old file's contents and the list of
// neighbours are checked, so a refusal that had already replaced something or left its staging
// behind would fail.
TEST(Package, RefusedPackagesLeaveTheTreeUntouched) {
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> rows;
    const char* error;
  };
  // Paths are counted from the package root. "Contents/../../evil" goes down one level and up two,
  // ending one above it. The link at Contents/up starts in Contents, so its first ".." reaches the
  // root and the other two leave it. "Qova.app/up" to "../x" would still be inside the archive but
  // is outside the bundle, which is the part that counts. Some rows put a good entry first, so
  // that the refusal comes after extraction could have begun.
  const std::vector<Case> cases = {
      {"absolute path", {{"file", "a.txt", "x"}, {"file", "/tmp/evil", "x"}}, "outside the application folder"},
      {"dot-dot", {{"file", "Contents/../../evil", "x"}}, "outside the application folder"},
      {"link out of the tree", {{"file", "a", "x"}, {"link", "Contents/up", "../../.."}}, "link that leaves"},
      {"absolute link", {{"link", "Contents/etc", "/etc"}}, "link that leaves"},
      {"link out of the .app root", {{"file", "Qova.app/a", "x"}, {"link", "Qova.app/up", "../x"}}, "link that leaves"},
      {"hard link", {{"file", "a", "x"}, {"hardlink", "b", "a"}}, "cannot be installed"},
      {"fifo", {{"fifo", "pipe", ""}}, "cannot be installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so leftovers of one cannot hide or cause a failure in the
    // next.
    TempDir dir;
    auto target = dir / "inst/Qova.app";
    write_text(target / "old.txt", "old");
    auto tar = make_tar(dir, c.rows);
    auto r = install_tree(bytes(tar), target);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(target / "old.txt"), "old");
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST(Package, CorruptOrTruncatedArchivesAreRefused) {
  TempDir dir;
  auto target = dir / "inst/Qova.app";
  write_text(target / "old.txt", "old");
  // Compression shrinks the repeated letter, but the half taken below still starts with a proper
  // gzip header and breaks off later. It thus fails at a different point from the text that is not
  // gzip at all.
  auto tar = make_tar(dir, {{"file", "a.txt", std::string(100000, 'a')}});
  for (const std::string& bad : {std::string("not gzip at all"), tar.substr(0, tar.size() / 2), std::string()}) {
    auto r = install_tree(bytes(bad), target);
    EXPECT_FALSE(r);
    EXPECT_EQ(read_file(target / "old.txt"), "old");
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
  }
}

// The same tree is packed twice, once under "./" and once under "Qova.app/", and must end up at
// the same paths: the bundle's own folder name is not repeated inside the target.
TEST(Package, FlatAndBundleArchivesInstallTheirTree) {
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "Qova.app/ root" : "flat");
    TempDir dir;
    auto target = dir / "inst/Qova.app";
    write_text(target / "old.txt", "old");
    std::string p = bundle ? "Qova.app/" : "./";
    auto tar = make_tar(dir, {{"dir", p + "Contents", ""},
                              {"file", p + "Contents/Info.plist", "plist"},
                              {"file", p + "Contents/MacOS/tool.suid", "bin"},
                              {"link", p + "Contents/Current", "MacOS"}});
    ASSERT_TRUE(install_tree(bytes(tar), target));
    EXPECT_EQ(read_file(target / "Contents/Info.plist"), "plist");
    // An install replaces the tree and does not merge into it, so a file the package lacks is
    // gone.
    EXPECT_FALSE(fs::exists(target / "old.txt"));
    // The link's target is relative to the folder holding it: Contents/Current leads to
    // Contents/MacOS, where tool.suid lies.
    EXPECT_EQ(read_file(target / "Contents/Current/tool.suid"), "bin");
    // Set-user-id is never installed.
    auto perms = fs::status(target / "Contents/MacOS/tool.suid").permissions();
    EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none);
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
  }
}

// The target itself may be absent, but its parent folder must exist; the installer reports a
// missing parent and does not create it.
TEST(Package, InstallsWhereNoTreeWasYet) {
  TempDir dir;
  auto target = dir / "Qova.app";
  auto tar = make_tar(dir, {{"file", "Contents/a", "a"}});
  // The package is already in memory, so its file can go before the install.
  fs::remove(dir / "p.tar.gz");
  ASSERT_TRUE(install_tree(bytes(tar), target));
  EXPECT_EQ(read_file(target / "Contents/a"), "a");
  auto missing_parent = install_tree(bytes(tar), dir / "no/such/Qova.app");
  ASSERT_FALSE(missing_parent);
  EXPECT_NE(missing_parent.error().message.find("does not exist"), std::string::npos);
}

// Every link is followed through the package's other links, as the kernel
// will follow them once the tree is installed.
TEST(Package, LinksAreResolvedThroughEachOther) {
  struct Case {
    const char* name;
    std::vector<std::array<std::string, 3>> rows;
    const char* error;  // null: installed
  };
  // A check of each target's text alone would accept several of these. In the first chain, a is
  // the root, b one level above it, c two and d three, though no single target climbs more than
  // one step. "self/../.." read as text from Contents ends at the root; followed through self,
  // which is Contents again, it ends one above. Two links that name each other lead nowhere and
  // are refused with the same message as those that leave.
  const std::vector<Case> cases = {
      {"a chain that climbs out",
       {{"link", "a", "."},
        {"link", "b", "a/.."},
        {"link", "c", "b/.."},
        {"link", "d", "c/.."},
        {"link", "Contents", "d/victim/Contents"}},
       "link that leaves"},
      {"up through a link to its own folder",
       {{"file", "Contents/a", "x"}, {"link", "Contents/self", "."}, {"link", "Contents/out", "self/../.."}},
       "link that leaves"},
      {"a link to an absolute link's name",
       {{"file", "Contents/a", "x"}, {"link", "Contents/etc", "/etc"}, {"link", "Contents/via", "etc"}},
       "link that leaves"},
      {"links that loop", {{"link", "Contents/a", "b"}, {"link", "Contents/b", "a"}}, "link that leaves"},
      {"a link inside a link", {{"link", "Contents/d", "."}, {"link", "Contents/d/e", "x"}}, "link inside a link"},
      {"a link whose name a later entry makes a folder",
       {{"link", "Contents/d", ".."}, {"file", "Contents/d/x", "x"}},
       "could not create the link"},
      {"a link made before the folder it points into",
       {{"link", "Contents/Current", "Versions/A"},
        {"link", "Contents/Latest", "Current"},
        {"link", "Contents/Up", "../Contents/Versions"},
        {"link", "Contents/Here", "."},
        {"dir", "Contents/Versions/A", ""},
        {"file", "Contents/Versions/A/x", "inside"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir / "inst/Qova.app";
    write_text(target / "old.txt", "old");
    // Lies outside the target, at a path the first chain tries to reach through its links. A write
    // that followed them could change this file.
    write_text(dir / "victim/Contents/Info.plist", "victim");
    auto tar = make_tar(dir, c.rows);
    fs::remove(dir / "p.tar.gz");
    auto r = install_tree(bytes(tar), target);
    // Checked before the branch, because these two hold whether the package is installed or
    // refused.
    EXPECT_EQ(read_file(dir / "victim/Contents/Info.plist"), "victim");
    EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      // Followed step by step: Latest leads to Current, Current to Versions/A, and x is there. The
      // package lists the links before that folder, so a link whose target comes later must be
      // accepted.
      EXPECT_EQ(read_file(target / "Contents/Latest/x"), "inside");
      // Up climbs from Contents to the root and comes back down, which is allowed since it never
      // passes above the root.
      EXPECT_EQ(read_file(target / "Contents/Up/A/x"), "inside");
      // Here points to its own folder, so repeating it stays in Contents.
      EXPECT_EQ(read_file(target / "Contents/Here/Here/Current/x"), "inside");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(target / "old.txt"), "old");
    // The old tree had no Contents, so finding one would mean that part of the refused package was
    // put in place.
    EXPECT_FALSE(fs::exists(target / "Contents"));
  }
}

// The version is given only when the file is a well-formed property list whose top dict holds the
// key once with a non-empty string. Anything else gives nullopt, with no fallback to a guess.
TEST(Package, TheDeclaredVersionIsReadAsAPropertyList) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
  const std::string key = "<key>CFBundleShortVersionString</key>";
  const std::string real = key + "<string>0.89.0</string>";
  // The decoy has a value of its own, so a failing case shows which of the two elements was read.
  const std::string other = key + "<string>6.6.6</string>";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> version;
  };
  // Text that looks like the key does not count inside a comment or in another key's CDATA, while
  // CDATA around the value itself is ordinary text and does. A repeated key gives no version even
  // if both values agree, so the order of reading never decides. Entities declared by the file are
  // not expanded into a version.
  const std::vector<Case> cases = {
      {"plain",
       head + "<dict>\n  <key>CFBundleName</key>\n  <string>Qova</string>\n  " + real + "\n</dict>\n</plist>\n",
       "0.89.0"},
      {"a key in a comment", head + "<dict><!-- " + other + " -->" + real + "</dict></plist>", "0.89.0"},
      {"only a comment", head + "<dict><!-- " + real + " --></dict></plist>", std::nullopt},
      {"a key in CDATA",
       head + "<dict><key>Notes</key><string><![CDATA[" + other + "]]></string>" + real + "</dict></plist>", "0.89.0"},
      {"the value in CDATA", head + "<dict>" + key + "<string><![CDATA[0.89.0]]></string></dict></plist>", "0.89.0"},
      {"a key after </plist>", head + "<dict></dict></plist>\n" + real, std::nullopt},
      {"a second plist after </plist>",
       head + "<dict>" + real + "</dict></plist><plist><dict>" + other + "</dict></plist>", std::nullopt},
      {"a second key", head + "<dict>" + real + other + "</dict></plist>", std::nullopt},
      {"the same key twice", head + "<dict>" + real + real + "</dict></plist>", std::nullopt},
      {"only in a nested dict",
       head + "<dict><key>CFBundleURLTypes</key><array><dict>" + real + "</dict></array></dict></plist>", std::nullopt},
      {"a value that is not a string", head + "<dict>" + key + "<integer>89</integer></dict></plist>", std::nullopt},
      {"an empty string", head + "<dict>" + key + "<string></string></dict></plist>", std::nullopt},
      {"an entity of its own",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY v \"6.6.6\">]><plist><dict>" + key +
           "<string>&v;</string></dict></plist>",
       std::nullopt},
      {"an external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY v SYSTEM \"file:///etc/hostname\">]><plist><dict>" + key +
           "<string>&v;</string></dict></plist>",
       std::nullopt},
      {"not well-formed", head + "<dict>" + real + "</plist>", std::nullopt},
      {"not a plist", "<html><dict>" + real + "</dict></html>", std::nullopt},
      {"a binary plist", "bplist00\xd1\x01\x02", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "Contents/Info.plist", c.text);
    EXPECT_EQ(declared_version(dir.path()), c.version);
  }

  // Reached through a link, even one inside the tree, it is not read.
  TempDir dir;
  write_text(dir / "real/Info.plist", head + "<dict>" + real + "</dict></plist>");
  // First the folder is the link, further down the file is; the document behind both is valid, so
  // nullopt is due to the link alone.
  fs::create_directory_symlink("real", dir / "Contents");
  EXPECT_EQ(declared_version(dir.path()), std::nullopt);
  // Removes the link itself, not the folder it points to, so real/Info.plist is still there for
  // the second half.
  fs::remove(dir / "Contents");
  fs::create_directories(dir / "Contents");
  fs::create_symlink("../real/Info.plist", dir / "Contents/Info.plist");
  EXPECT_EQ(declared_version(dir.path()), std::nullopt);
}

// Staging folders are recognised by a dot, the bundle's name, ".update-" and six characters, and
// must be real folders. The test surrounds two such folders with near misses and compares the
// complete list of names afterwards.
TEST(Package, StagingLeftByAKilledInstallIsRemovedAndNothingElse) {
  TempDir dir;
  auto target = dir / "inst/Qova.app";
  write_text(target / "Contents/Info.plist", "installed");
  write_text(dir / "outside/keep.txt", "keep");
  // What an install killed midway leaves: the extracted tree, with a
  // read-only folder and a link to a folder outside.
  auto left = dir / "inst/.Qova.app.update-a1B2c3";
  write_text(left / "t/Qova.app/Contents/MacOS/qova-desktop-app", std::string(1 << 20, 'x'));
  // Removal has to delete this link without entering it; otherwise outside/keep.txt, checked
  // below, would be lost.
  fs::create_directory_symlink(dir / "outside", left / "t/Qova.app/Contents/out");
  fs::create_directories(left / "t/Qova.app/Contents/Locked/Deeper");
  write_text(left / "t/Qova.app/Contents/Locked/Deeper/f", "f");
  // Set after the contents are made, because Deeper could not be created in a folder without write
  // permission. For the same reason an ordinary user cannot remove Deeper until the permission is
  // restored.
  fs::permissions(left / "t/Qova.app/Contents/Locked", fs::perms(0555));
  write_text(dir / "inst/.Qova.app.update-ZZZZZZ/x", "x");
  // Not ours: other names, a link of our name, a file of our name.
  const std::vector<std::string> kept = {".Qova.app.update-abc",
                                         ".Qova.app.update-abcdefg",
                                         ".Other.app.update-abcdef",
                                         "Qova.app.update-abcdef",
                                         ".Qova.app.update-lnk123",
                                         ".Qova.app.update-file12",
                                         "Qova.app"};
  // These are real folders that differ in the name alone: a suffix of three characters, one of
  // seven, another bundle's name, and no leading dot.
  for (const char* name :
       {".Qova.app.update-abc", ".Qova.app.update-abcdefg", ".Other.app.update-abcdef", "Qova.app.update-abcdef"})
    fs::create_directories(dir / "inst" / name);
  // Here and in the next line the name fits, with six characters after the dash, but the entry is
  // a link or a file and must stay.
  fs::create_directory_symlink(dir / "outside", dir / "inst/.Qova.app.update-lnk123");
  write_text(dir / "inst/.Qova.app.update-file12", "file");

  remove_leftover_staging(target);
  auto names = siblings(target);
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  auto want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_EQ(read_file(target / "Contents/Info.plist"), "installed");
  EXPECT_EQ(read_file(dir / "outside/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "inst/.Qova.app.update-lnk123"));
  // A trailing slash names the same bundle.
  write_text(dir / "inst/.Qova.app.update-000000/x", "x");
  // With the slash, the path's last component is empty and its parent is the bundle itself. The
  // slash has to be dropped first, or the search would run inside the bundle and miss the folder
  // beside it.
  remove_leftover_staging(target.string() + "/");
  EXPECT_FALSE(fs::exists(dir / "inst/.Qova.app.update-000000"));
}

// A tar archive may hold the same path twice. The second entry must replace the first without an
// error and without leaving a temporary file in the tree.
TEST(Package, ALaterEntryOfTheSamePathWinsAndNoStagedFileIsLeft) {
  TempDir dir;
  auto target = dir / "Qova.app";
  auto tar = make_tar(dir, {{"file", "Contents/a", "first"}, {"file", "Contents/a", "second"}});
  // The target lies directly in dir here, so the archive would be counted among the siblings
  // checked at the end.
  fs::remove(dir / "p.tar.gz");
  ASSERT_TRUE(install_tree(bytes(tar), target));
  EXPECT_EQ(read_file(target / "Contents/a"), "second");
  std::vector<std::string> inside;
  for (const auto& e : fs::recursive_directory_iterator(target)) inside.push_back(e.path().lexically_relative(target));
  // The recursive walk gives a folder before its contents, so with one entry per level the order
  // is fixed and needs no sorting.
  EXPECT_EQ(inside, (std::vector<std::string>{"Contents", "Contents/a"}));
  EXPECT_EQ(siblings(target), std::vector<std::string>{"Qova.app"});
}

}  // namespace
}  // namespace qova_plugin_tests
