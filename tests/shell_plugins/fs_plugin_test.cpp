// The file-system plugin's commands through the bridge: the recordings
// scope, canonicalisation, and the file-handle commands.
#include <gtest/gtest.h>

#include "platform/shell/plugins/fs_hooks.h"
#include "shell_plugins/harness.h"

namespace qova_plugin_tests {
namespace {

// Exercises the file-system commands on real files in a temporary tree, with the recordings folder
// as the place pages may touch. Calls pass the access check first, which resolves dots and links
// before comparing with the scope; then the command runs and reports its own failures in a
// sentence. The tests therefore look at both the reply and the disk, since a refused call must
// also leave the files as they were. The removal test adds a hook that runs between check and
// removal, and steers it through namespace-level variables. Open files are reached by a number
// that is tied to one webview.
const char* kAcl = "Command plugin:fs|write_text_file not allowed by ACL";

struct FsTest : ::testing::Test {
  PluginHarness h{[](qova::shell::App& app) { qova::shell::plugins::install_fs_plugin(app); }};
};

TEST_F(FsTest, WritesInsideTheRecordingsScopeAndRefusesEverythingOutside) {
  fs::create_directories(h.dir / "outside");
  // Two ways out through links: one to a folder, and one to a file that does not exist yet, where
  // a write would create the target.
  fs::create_symlink(h.dir / "outside", h.recordings / "escape");
  fs::create_symlink(h.dir / "outside/target.txt", h.recordings / "file-link");

  auto inside = h.call("main", "plugin:fs|write_text_file",
                       {{"path", (h.recordings / "spool-1.txt").string()}, {"data", "hello"}});
  ASSERT_TRUE(inside->ok) << inside->error;
  EXPECT_EQ(read_file(h.recordings / "spool-1.txt"), "hello");
  // The `deep` folder is not created here, yet the path is accepted as recordings/pill.txt once
  // the dots are resolved.
  auto pill = h.call("recorder-pill", "plugin:fs|write_text_file",
                     {{"path", (h.recordings / "deep/../pill.txt").string()}, {"data", "p"}});
  ASSERT_TRUE(pill->ok) << pill->error;
  EXPECT_EQ(read_file(h.recordings / "pill.txt"), "p");

  // Each path leaves the scope by a different route. In the third, `a/..` cancels out and the
  // remaining `..` climbs from recordings to the cache folder, giving cache/escaped.txt. The
  // sibling folder shows that comparing plain text prefixes would not be enough, and the last path
  // is relative.
  const std::string outside_paths[] = {
      (h.dir / "outside/plain.txt").string(),
      (h.recordings / "../escaped.txt").string(),
      (h.recordings / "a/../../escaped.txt").string(),
      (h.recordings / "escape/through-dir-link.txt").string(),
      (h.recordings / "file-link").string(),
      h.cache.string() + "/recordings-other/x.txt",  // a sibling whose name starts alike
      "recordings/relative.txt",
  };
  for (const auto& p : outside_paths) {
    SCOPED_TRACE(p);
    auto r = h.call("main", "plugin:fs|write_text_file", {{"path", p}, {"data", "x"}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, kAcl);
  }
  // Still empty, so neither link was followed to create a file.
  EXPECT_TRUE(fs::is_empty(h.dir / "outside"));
  EXPECT_FALSE(fs::exists(h.cache / "escaped.txt"));

  // A window the table does not list for writes.
  auto launcher =
      h.call("launcher", "plugin:fs|write_text_file", {{"path", (h.recordings / "l.txt").string()}, {"data", "x"}});
  EXPECT_EQ(launcher->error, kAcl);
  EXPECT_FALSE(fs::exists(h.recordings / "l.txt"));
}

TEST_F(FsTest, ReadsStatsListsRenamesAndRemovesInsideTheScope) {
  write_text(h.recordings / "a.wav", "RIFF....");
  write_text(h.dir / "outside.txt", "secret");
  // The target is relative, so it resolves against the link's own folder, to the a.wav beside it.
  fs::create_symlink("a.wav", h.recordings / "link.wav");

  auto bytes = h.call("main", "plugin:fs|read_file", {{"path", (h.recordings / "a.wav").string()}});
  ASSERT_TRUE(bytes->ok) << bytes->error;
  EXPECT_TRUE(bytes->is_bytes);
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), "RIFF....");

  auto stat = h.call("main", "plugin:fs|stat", {{"path", (h.recordings / "link.wav").string()}});
  ASSERT_TRUE(stat->ok) << stat->error;
  // The size comes from the file behind the link, 8 bytes for "RIFF....", while `isSymlink`
  // describes the link itself.
  EXPECT_EQ(stat->value["size"], 8);
  EXPECT_EQ(stat->value["isFile"], true);
  EXPECT_EQ(stat->value["isSymlink"], true);

  auto list = h.call("main", "plugin:fs|read_dir", {{"path", h.recordings.string()}});
  ASSERT_TRUE(list->ok) << list->error;
  ASSERT_EQ(list->value.size(), 2u);
  for (const auto& e : list->value) EXPECT_EQ(e["isSymlink"], e["name"] == "link.wav") << e.dump();

  auto secret = h.call("main", "plugin:fs|read_text_file", {{"path", (h.recordings / "../../outside.txt").string()}});
  EXPECT_EQ(secret->error, "Command plugin:fs|read_text_file not allowed by ACL");

  // Removing a link removes the link, not the file it points at.
  auto rm = h.call("main", "plugin:fs|remove", {{"path", (h.recordings / "link.wav").string()}});
  ASSERT_TRUE(rm->ok) << rm->error;
  // The status is that of the link itself, so a link left behind would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.recordings / "link.wav")));
  EXPECT_TRUE(fs::exists(h.recordings / "a.wav"));

  // A recursive removal removes the links in the tree, not what they point at.
  fs::create_directories(h.recordings / "take/parts");
  write_text(h.recordings / "take/parts/1.wav", "1");
  // This link points at a folder above the tree being removed. Following it would delete
  // outside.txt and the recordings as well.
  fs::create_directory_symlink(h.dir.path(), h.recordings / "take/parts/up");
  auto tree = h.call("main", "plugin:fs|remove",
                     {{"path", (h.recordings / "take").string()}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(tree->ok) << tree->error;
  EXPECT_FALSE(fs::exists(h.recordings / "take"));
  EXPECT_EQ(read_file(h.dir / "outside.txt"), "secret");

  auto mv = h.call("main", "plugin:fs|rename",
                   {{"oldPath", (h.recordings / "a.wav").string()}, {"newPath", (h.recordings / "b.wav").string()}});
  ASSERT_TRUE(mv->ok) << mv->error;
  EXPECT_TRUE(fs::exists(h.recordings / "b.wav"));
  // The source is inside the scope and only the destination is outside, so this shows that both
  // ends of a rename are checked.
  auto out = h.call("main", "plugin:fs|rename",
                    {{"oldPath", (h.recordings / "b.wav").string()}, {"newPath", (h.dir / "stolen.wav").string()}});
  EXPECT_EQ(out->error, "Command plugin:fs|rename not allowed by ACL");
  EXPECT_TRUE(fs::exists(h.recordings / "b.wav"));

  auto missing = h.call("main", "plugin:fs|read_file", {});
  EXPECT_EQ(
      missing->error,
      "invalid args `path` for command `plugin:fs|read_file`: command plugin:fs|read_file missing required key path");
}

// What the hook does between the scope check and the removal: the folder
// `swapped` is renamed aside and a link to `replacement` put in its place,
// or `replacement` itself moved there.
fs::path swapped, replacement;
// True to put a link in place of the folder, false to move the replacement there. The hook
// receives only a string, so the test sets this and the two paths before each call.
bool link_in = true;
void swap_after_check(const std::string&) {
  // The name has to be free before a link or another folder can take it. The checked folder
  // survives under the `.aside` name, where the test looks for its contents.
  fs::rename(swapped, swapped.string() + ".aside");
  if (link_in)
    fs::create_directory_symlink(replacement, swapped);
  else
    fs::rename(replacement, swapped);
}

// Each case passes the scope check with a proper path, then has a folder on that path exchanged
// before the removal starts. The command must fail and leave three places whole: the outside
// folder, its nested copy and the folder that was moved aside.
TEST_F(FsTest, ARemovalNeverReachesAFolderSwappedInAfterTheCheck) {
  // The recordings path is made canonical so that the prefix test for `link_in` and the path in
  // the error are not upset by a link in the temporary folder's own path.
  const fs::path outside = h.dir / "outside", rec = fs::canonical(h.recordings);
  struct Case {
    const char* name;
    fs::path target;       // what the page removes
    fs::path swap;         // the folder swapped after the check
    fs::path replacement;  // a folder linked in (outside), or moved in (inside)
    bool recursive;
  };
  // In the grandparent case, rec/b becomes a link to outside/b, so the old path rec/b/c/x.wav now
  // leads to outside/b/c/x.wav, a file of the same name. A removal that walked the path again
  // would delete it.
  const Case cases[] = {
      {"the parent for a link", rec / "a/x.wav", rec / "a", outside, false},
      {"a grandparent for a link", rec / "b/c/x.wav", rec / "b", outside / "b", false},
      {"the parent of a folder for a link", rec / "d/tree", rec / "d", outside, true},
      {"the parent of an empty folder for a link", rec / "e/empty", rec / "e", outside, false},
      {"the parent for another folder", rec / "f/x.wav", rec / "f", rec / "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves a swapped link or folder and an `.aside` folder behind, so both
    // trees are rebuilt.
    fs::remove_all(outside);
    fs::remove_all(rec);
    fs::create_directories(rec);
    // The same names at the place the swap leads to, and in the tree itself.
    for (const fs::path& base : {c.target.parent_path(), outside / "b/c", outside, rec / "other"}) {
      // Each place gets a full folder, an empty one and a file, so whichever kind the case
      // removes, a removal gone astray would find something to delete.
      fs::create_directories(base / "tree");
      fs::create_directories(base / "empty");
      write_text(base / "x.wav", "kept");
      write_text(base / "tree/1.wav", "kept");
    }
    swapped = c.swap;
    replacement = c.replacement;
    // A replacement under the recordings is moved in, as with rec/other; one outside is linked.
    link_in = !c.replacement.string().starts_with(rec.string());
    qova::shell::plugins::set_fs_remove_checked_hook(swap_after_check);
    Json args = {{"path", c.target.string()}};
    if (c.recursive) args["options"] = {{"recursive", true}};
    auto r = h.call("main", "plugin:fs|remove", args);
    // The hook is process-wide. It is cleared before the checks so that later removals do not run
    // the swap.
    qova::shell::plugins::set_fs_remove_checked_hook(nullptr);
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->error.starts_with("Could not remove " + c.target.string() + ": ")) << r->error;
    const fs::path aside = c.swap.string() + ".aside";
    // Where the checked item now lies. For rec/b/c/x.wav with rec/b swapped, the relative part is
    // c/x.wav and the result is rec/b.aside/c/x.wav. Both arguments resolve through the same link,
    // so the relative part is unaffected by the swap.
    const fs::path moved = aside / fs::relative(c.target, c.swap);
    // Nothing is removed, neither where the swap leads nor what was checked.
    for (const fs::path& base : {outside, outside / "b/c", moved.parent_path()}) {
      EXPECT_EQ(read_file(base / "x.wav"), "kept") << base;
      EXPECT_EQ(read_file(base / "tree/1.wav"), "kept") << base;
      EXPECT_TRUE(fs::is_directory(base / "empty")) << base;
    }
    // The status does not follow links, so this holds only for the case where a real folder was
    // moved in.
    if (fs::is_directory(fs::symlink_status(c.swap))) {
      EXPECT_EQ(read_file(c.swap / "x.wav"), "kept");  // the folder moved in
    }
  }
}

TEST_F(FsTest, AFailedStepNamesTheStepThePathAndTheReason) {
  write_text(h.recordings / "taken.wav", "x");
  fs::create_directories(h.recordings / "folder");
  // Canonical, so the expected sentence is the same whether the path is reported as sent or as
  // resolved.
  auto at = [&](const char* name) { return (fs::canonical(h.recordings) / name).string(); };
  struct Case {
    const char* command;
    Json args;
    std::string sentence;
  };
  const Case cases[] = {
      {"write_file",
       {{"path", at("taken.wav")}, {"data", "y"}, {"options", {{"createNew", true}}}},
       "Could not write " + at("taken.wav") + ": File exists."},
      {"read_file",
       {{"path", at("absent.wav")}},
       "Could not read " + at("absent.wav") + ": No such file or directory."},
      {"stat",
       {{"path", at("absent.wav")}},
       "Could not read the status of " + at("absent.wav") + ": No such file or directory."},
      {"read_dir", {{"path", at("taken.wav")}}, "Could not read the folder " + at("taken.wav") + ": Not a directory."},
      {"mkdir", {{"path", at("folder")}}, "Could not create the folder " + at("folder") + ": File exists."},
      {"remove", {{"path", at("absent.wav")}}, "Could not remove " + at("absent.wav") + ": No such file or directory."},
      {"rename",
       {{"oldPath", at("absent.wav")}, {"newPath", at("b.wav")}},
       "Could not rename " + at("absent.wav") + ": No such file or directory."},
      {"open", {{"path", at("absent.wav")}}, "Could not open " + at("absent.wav") + ": No such file or directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = h.call("main", std::string("plugin:fs|") + c.command, c.args);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, c.sentence);
  }
  // The `createNew` write was refused without first emptying the existing file.
  EXPECT_EQ(read_file(h.recordings / "taken.wav"), "x");
}

TEST_F(FsTest, FileHandlesBelongToTheirWebview) {
  auto path = (h.recordings / "spool.wav").string();
  auto open = h.call("main", "plugin:fs|open",
                     {{"path", path}, {"options", {{"read", true}, {"write", true}, {"create", true}}}});
  ASSERT_TRUE(open->ok) << open->error;
  auto rid = open->value.get<std::int64_t>();

  // Here the bytes travel as the raw body, with the handle number beside them as text instead of
  // as a JSON argument.
  auto w = h.call_raw("main", "plugin:fs|write", {{'a', 'b', 'c', 'd'}, {{"rid", std::to_string(rid)}}});
  ASSERT_TRUE(w->ok) << w->error;
  EXPECT_EQ(w->value, 4);
  // The write left the position at 4. Seeking to 1 from the start makes the next read of two bytes
  // return "bc" out of "abcd".
  auto seek = h.call("main", "plugin:fs|seek", {{"rid", rid}, {"offset", 1}, {"whence", 0}});
  ASSERT_TRUE(seek->ok) << seek->error;
  EXPECT_EQ(seek->value, 1);
  auto r = h.call("main", "plugin:fs|read", {{"rid", rid}, {"len", 2}});
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), "bc");
  auto st = h.call("main", "plugin:fs|fstat", {{"rid", rid}});
  ASSERT_TRUE(st->ok);
  EXPECT_EQ(st->value["size"], 4);

  // Another webview cannot use it; the page reloading drops it.
  auto other = h.call("recorder-pill", "plugin:fs|write", {{"rid", rid}, {"data", {1, 2}}});
  EXPECT_EQ(other->error, "The file handle is invalid or was closed.");
  // The start of a page load is enough to drop the handles; the load need not finish.
  h.app->load_page("main", qova::shell::PageLoad::Started, "qova-app://localhost/index.html");
  auto gone = h.call("main", "plugin:fs|fstat", {{"rid", rid}});
  EXPECT_EQ(gone->error, "The file handle is invalid or was closed.");

  auto bad_byte = h.call("main", "plugin:fs|write_file", {{"path", path}, {"data", {1, 300}}});
  EXPECT_FALSE(bad_byte->ok);
  EXPECT_NE(bad_byte->error.find("outside 0 to 255"), std::string::npos);
}

}  // namespace
}  // namespace qova_plugin_tests
