/*
 * Tests how folder grants are loaded from a JSON file, repaired, changed through commands and
 * written back. Some tests call load_grant_store and persist_grant_store directly on a temporary
 * folder. The rest go through a Harness, where a test lays out folders and a grant file, calls
 * load, and then sends commands and compares the answers with the file on disk. The order matters:
 * a grant whose folder does not exist at load time is dropped, so folders are made first. Disk
 * effects are judged by inode, modification time, mode and text, and by looking for leftover
 * temporaries.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/uuid.h"
#include "src/files/grant_store.h"
#include "src/files/grants.h"
#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::read_file;
using testing::TempDir;
using testing::write_text;

// What a file looked like at one moment. A replacement by rename shows in the inode and a write in
// place shows in the modification time, even when the text comes out the same.
struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  mode_t mode = 0;
  std::string text;
};
FileStamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so that mode can be compared with a plain permission value
  // such as 0600.
  return FileStamp{st.st_ino, st.st_mtim, st.st_mode & 07777, read_file(p)};
}
// Nanoseconds are compared because two writes can fall within the same second. The mode takes no
// part here; a test that cares about it checks it by itself.
bool same(const FileStamp& a, const FileStamp& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.text == b.text;
}

TEST(GrantFile, UnreadableFormsGiveNoGrantsAndMissingKeysTheirDefaults) {
  TempDir t;
  fs::create_directories(t / "d");
  const std::string d = (t / "d").native();
  // The object is left without its closing brace, so that a case can append further keys before it
  // closes the grant with "}". The folder d is real, so a case with no grants fails on its text
  // and not on a missing folder.
  const std::string g =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":")" + d + R"(","displayName":"d","createdAt":7)";
  // One bad value empties the whole list: a file is taken or refused as a unit when its JSON, its
  // version or a field's type is wrong. Unknown keys are ignored, but a repeated "version" key,
  // text after the closing brace and bytes that are not UTF-8 are refused.
  struct Case {
    std::string text;
    std::size_t grants;  // after load
  } cases[] = {
      {"{\"version\":1,\"grants\":[" + g + "}]}", 1},
      {"{\"grants\":[" + g + "}]}", 1},                              // no version: 1
      {"{\"version\":1}", 0},                                        // no grants
      {"{\"version\":1,\"grants\":[" + g + "}],\"other\":[1]}", 1},  // other keys ignored
      {"{\"version\":2,\"grants\":[" + g + "}]}", 0},
      {"{\"version\":1,\"grants\":[" + g + ",\"write\":\"yes\"}]}", 0},
      {"{\"version\":1,\"grants\":[{\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",\"path\":\"" + d +
           "\",\"createdAt\":7}]}",
       0},  // no displayName
      {"{\"version\":1,\"grants\":[" + g + ",\"createdAt\":-1}]}", 0},
      {"{\"version\":1,\"grants\":[" + g + "}]} x", 0},
      {"{\"version\":1,\"version\":1,\"grants\":[]}", 0},
      {"[1,[]]", 0},
      {"{\"version\":1,\"grants\":[" + g + ",\"x\":\"\xff\"}]}", 0},  // not UTF-8
      {"", 0},
  };
  for (const auto& c : cases) {
    write_text(t / "grants.json", c.text);
    GrantStore s = load_grant_store(t / "grants.json");
    // A refused file yields a fresh store, so the version reads 1 even for the case whose file
    // says 2.
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.grants.size(), c.grants) << c.text;
  }
  write_text(t / "grants.json", "{\"grants\":[" + g + "}]}");
  GrantStore s = load_grant_store(t / "grants.json");
  ASSERT_EQ(s.grants.size(), 1u);
  EXPECT_FALSE(s.grants[0].write);  // a grant without "write" is read-only
  EXPECT_EQ(s.grants[0].created_at, 7u);
  // A file that does not exist is no error either; it loads as an empty store.
  EXPECT_TRUE(load_grant_store(t / "absent.json").grants.empty());
}

// A damaged file is repaired in memory and left untouched on disk.
TEST(GrantFile, LoadRepairsInMemoryAndNeverWrites) {
  Harness h;
  const auto& t = h.tmp();
  // These folders have to exist, or the entries below would be dropped as missing and not for the
  // reason under test.
  for (auto* d : {"one", "two", "three", "four", "five"}) fs::create_directories(t / d);
  testing::touch(t / "plain-file");
  fs::create_symlink(t / "two", t / "link-to-two");
  const std::string base = t.path().native();
  // Ten entries go in and three come out, those created at 11, 14 and 18. Of two entries with the
  // same id value or the same folder the earlier one stays, so the order of this array is part of
  // the test. The first path reduces to /one, which is what makes the later plain /one a
  // duplicate.
  Json grants = Json::array({
      testing::grant_entry("67E55044-10B1-426F-9247-BB680E5FE0C8", base + "/one/../one/.", true, 11),
      // The same UUID in lower case: dropped.
      testing::grant_entry("67e55044-10b1-426f-9247-bb680e5fe0c8", base + "/three", false, 12),
      // A link where the folder was: dropped, never repaired to its target.
      testing::grant_entry("00000000-0000-4000-8000-000000000002", base + "/link-to-two", false, 13),
      // A braced id is a UUID; kept with its text as stored.
      testing::grant_entry("{00000000-0000-4000-8000-000000000003}", base + "/two", true, 14),
      // Same folder as the previous one: dropped.
      testing::grant_entry("00000000-0000-4000-8000-000000000004", base + "/one", true, 19),
      // A NUL byte in the path: not the folder before it.
      testing::grant_entry("00000000-0000-4000-8000-000000000008", base + "/four" + std::string(1, '\0'), true, 20),
      testing::grant_entry("not-a-uuid", base + "/four", true, 15),
      testing::grant_entry("00000000-0000-4000-8000-000000000005", base + "/plain-file", true, 16),
      testing::grant_entry("00000000-0000-4000-8000-000000000006", base + "/missing", true, 17),
      // Without "write": read-only. Its id's value is also new, so it stays.
      Json{{"id", "urn:uuid:00000000-0000-4000-8000-000000000007"},
           {"path", base + "/five"},
           {"displayName", "?"},
           {"createdAt", 18}},
  });
  // The file has no version and is indented by one space, whereas a stored file has a version and
  // two spaces. A rewrite during load would therefore change the text as well as the inode.
  write_text(h.grants_file(), Json{{"grants", grants}}.dump(1));
  FileStamp before = stamp(h.grants_file());

  h.load();
  // Ids keep their stored spelling, upper case, braces and prefix included, while paths are
  // normalised. The display name comes from the folder's last component: the stored "?" turns into
  // "five".
  Json expected = Json::array({
      Json{{"id", "67E55044-10B1-426F-9247-BB680E5FE0C8"},
           {"path", base + "/one"},
           {"displayName", "one"},
           {"write", true},
           {"createdAt", 11}},
      Json{{"id", "{00000000-0000-4000-8000-000000000003}"},
           {"path", base + "/two"},
           {"displayName", "two"},
           {"write", true},
           {"createdAt", 14}},
      Json{{"id", "urn:uuid:00000000-0000-4000-8000-000000000007"},
           {"path", base + "/five"},
           {"displayName", "five"},
           {"write", false},
           {"createdAt", 18}},
  });
  EXPECT_EQ(h.value("app_file_grants_list"), expected);
  // The inode and the time are compared too, so writing back identical bytes would also be caught.
  EXPECT_TRUE(same(before, stamp(h.grants_file())));
  EXPECT_TRUE(testing::leftovers_none(h.data_dir()));
}

// A grant covers the folder that was granted, not whatever its path leads to later. The swap is
// tested both while the grant is already in memory and at a new load.
TEST(GrantFile, AGrantFolderReplacedByALinkIsUnavailableAndNeverRewritten) {
  Harness h;
  const auto& t = h.tmp();
  fs::create_directories(t / "granted");
  fs::create_directories(t / "other");
  write_text(t / "elsewhere/secret.txt", "not granted");
  // This second grant stays valid throughout. It gives the end of the test something to change,
  // which forces the file to be written.
  const std::string other = "00000000-0000-4000-8000-00000000000c";
  testing::write_grant_file(
      h.grants_file(),
      Json::array({testing::grant_entry("00000000-0000-4000-8000-00000000000b", (t / "granted").native(), true),
                   testing::grant_entry(other, (t / "other").native(), false)}));
  // Loaded while "granted" is still a real folder, so the refusals below come from the check made
  // at each command and not from the load.
  h.load();
  // Another process puts a link to elsewhere in the folder's place.
  fs::remove(t / "granted");
  fs::create_symlink(t / "elsewhere", t / "granted");
  const std::string through = (t / "granted/secret.txt").native();
  EXPECT_EQ(h.exec("files_read", Json{{"path", through}})["error"], "PATH_OUTSIDE_GRANTS");
  EXPECT_EQ(h.exec("files_list", Json{{"path", (t / "granted").native()}})["error"], "PATH_OUTSIDE_GRANTS");
  EXPECT_EQ(h.exec("files_write", Json{{"path", (t / "granted/new.txt").native()}, {"content", "x"}})["error"],
            "PATH_OUTSIDE_GRANTS");
  // The error alone would not prove that nothing was created, so the link's target is looked at as
  // well.
  EXPECT_FALSE(fs::exists(t / "elsewhere/new.txt"));
  // Loaded now, the grant is left out as a missing folder is, and is never
  // written back as the link's target.
  h.load();
  EXPECT_EQ(h.value("app_file_grants_list").size(), 1u);
  // Changing the other grant writes out the whole list. Had the load resolved the link, the
  // target's path would now appear in the file.
  h.value("app_file_grant_set_write", Json{{"grantId", other}, {"write", true}});
  EXPECT_EQ(read_file(h.grants_file()).find("elsewhere"), std::string::npos);
}

TEST(GrantFile, OurTemporariesLeftInTheDataFolderGoAtStart) {
  Harness h;
  const fs::path d = h.data_dir();
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // Both forms start with a dot and end in a UUID and ".tmp"; the UUID follows a dash in one and a
  // dot in the other. They are what an interrupted write leaves behind.
  for (const std::string& name : {".app-file-grants-" + uuid + ".tmp", ".launcher-settings.json." + uuid + ".tmp"})
    write_text(d / name, "torn");
  // Near misses that must survive: no ".tmp" ending, no leading dot and UUID, or a middle part
  // that is not a UUID. The text "kept" is not JSON, so this also shows that an unreadable file is
  // left in place.
  for (const char* name : {".app-file-grants.v1.json", "notes.tmp", ".x.not-a-uuid.tmp", "app-file-grants.v1.json"})
    write_text(d / name, "kept");
  h.load();
  // A set, because a directory iterator gives names in no particular order.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().native());
  EXPECT_EQ(left, (std::set<std::string>{".app-file-grants.v1.json", "notes.tmp", ".x.not-a-uuid.tmp",
                                         "app-file-grants.v1.json"}));
}

// The limit of 128 cuts the list at its end instead of refusing the file.
TEST(GrantFile, KeepsTheFirst128ValidGrants) {
  TempDir t;
  Json grants = Json::array();
  for (int i = 0; i < 130; ++i) {
    // A separate real folder for each entry keeps the rules on missing and duplicate folders from
    // removing any before the limit does.
    fs::create_directories(t / ("d" + std::to_string(i)));
    grants.push_back(
        testing::grant_entry(qova::base::Uuid::v4().to_string(), (t / ("d" + std::to_string(i))).native(), false, i));
  }
  testing::write_grant_file(t / "g.json", grants);
  GrantStore s = load_grant_store(t / "g.json");
  ASSERT_EQ(s.grants.size(), 128u);
  // createdAt holds the entry's index, so 127 shows that the first 128 were kept. Keeping the last
  // 128 would end with 129.
  EXPECT_EQ(s.grants.back().created_at, 127u);
}

TEST(GrantCommands, SetWriteRewritesTheFileAtomicallyWithMode0600) {
  Harness h;
  const auto& t = h.tmp();
  fs::create_directories(t / "docs");
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The path is stored with a trailing "/." so that the answer and the rewritten file can show the
  // normalised form. The mode is then set to 0644 to make the change to 0600 visible.
  testing::write_grant_file(h.grants_file(),
                            Json::array({testing::grant_entry(id, (t / "docs/.").native(), false, 42)}));
  ::chmod(h.grants_file().c_str(), 0644);
  FileStamp before = stamp(h.grants_file());
  h.load();

  Json changed = h.value("app_file_grant_set_write", Json{{"grantId", id}, {"write", true}});
  // The texts are compared, not the Json values, because this also fixes the order of the keys.
  EXPECT_EQ(changed.dump(), R"({"id":")" + id + R"(","path":")" + (t / "docs").native() +
                                R"(","displayName":"docs","write":true,"createdAt":42})");
  FileStamp after = stamp(h.grants_file());
  // With a rename the new file exists beside the old one before it takes its place, so the two
  // inodes cannot be equal.
  EXPECT_NE(after.inode, before.inode);  // replaced by a rename, not rewritten in place
  EXPECT_EQ(after.mode, 0600u);
  // The exact bytes of the file: two spaces of indentation, keys in this order and no newline at
  // the end.
  EXPECT_EQ(after.text, "{\n  \"version\": 1,\n  \"grants\": [\n    {\n      \"id\": \"" + id +
                            "\",\n      \"path\": \"" + (t / "docs").native() +
                            "\",\n      \"displayName\": \"docs\",\n      \"write\": true,\n"
                            "      \"createdAt\": 42\n    }\n  ]\n}");
  EXPECT_TRUE(testing::leftovers_none(h.data_dir()));

  // The same value again still rewrites the file.
  h.value("app_file_grant_set_write", Json{{"grantId", id}, {"write", true}});
  EXPECT_NE(stamp(h.grants_file()).inode, after.inode);

  // Ids compare byte for byte.
  std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  // Loading treats both spellings as one UUID when it looks for duplicates, but a command finds a
  // grant by its stored text, so the upper case form is unknown here.
  EXPECT_EQ(h.rejection("app_file_grant_set_write", Json{{"grantId", upper}, {"write", false}}),
            "The folder grant was not found.");
  // Revoking an unknown id answers false, whereas changing one is rejected.
  EXPECT_EQ(h.value("app_file_grant_revoke", Json{{"grantId", upper}}), Json(false));
  // Arguments are decoded as the dispatcher does.
  EXPECT_EQ(h.rejection("app_file_grant_set_write", Json{{"grantId", id}}),
            "invalid args `write` for command `app_file_grant_set_write`: command app_file_grant_set_write "
            "missing required key write");
}

TEST(GrantCommands, PickGrantsANewFolderOnceAndCreatesTheStore) {
  Harness h;
  const auto& t = h.tmp();
  fs::create_directories(t / "work/Projects");
  // The alias is a second path to the same folder, used below to show that grants are matched by
  // the resolved folder.
  fs::create_symlink(t / "work/Projects", t / "alias");
  h.load();
  EXPECT_EQ(h.value("app_file_grants_list"), Json::array());

  // The answer of the dialog is queued before the command that asks for it.
  h.picker().push(PickedPath{t / "work/Projects"});
  Json first = h.value("app_file_grant_pick");
  // A random UUID in lower case: the third group starts with 4 for the version and the fourth with
  // 8, 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first["path"], (t / "work/Projects").native());
  EXPECT_EQ(first["displayName"], "Projects");
  EXPECT_EQ(first["write"], false);
  // The time is in milliseconds. The same moment in seconds would be a number of ten digits and
  // fail this check.
  EXPECT_GT(first["createdAt"].get<std::uint64_t>(), 1'700'000'000'000u);
  EXPECT_EQ(h.picker().titles(), std::vector<std::string>{"Choose a folder Qova can access"});
  // The data folder was created and the file holds version 1 with the grant.
  Json on_disk = Json::parse(read_file(h.grants_file()));
  EXPECT_EQ(on_disk, (Json{{"version", 1}, {"grants", Json::array({first})}}));

  // The same folder through a link: the stored grant, nothing written.
  FileStamp before = stamp(h.grants_file());
  h.picker().push(PickedPath{t / "alias"});
  // The whole answer equals the first one, id and creation time included, so no second grant was
  // made. The file's stamp then shows that an answer from the store costs no write.
  EXPECT_EQ(h.value("app_file_grant_pick"), first);
  EXPECT_TRUE(same(before, stamp(h.grants_file())));

  // A new load finds the same list.
  h.load();
  EXPECT_EQ(h.value("app_file_grants_list"), Json::array({first}));
}

// Goes through the dialog's outcomes that grant nothing. Cancelling is an ordinary answer and
// gives null; the others are rejected with their own sentence.
TEST(GrantCommands, PickAnswersOfTheDialog) {
  Harness h;
  const auto& t = h.tmp();
  testing::touch(t / "a-file");
  h.load();
  struct Case {
    PickOutcome outcome;
    std::string rejection;  // empty: resolves with null
  } cases[] = {
      {PickCancelled{}, ""},
      {PickClosed{}, "The folder picker closed unexpectedly."},
      {PickedUri{"https://example.com/share"}, "Only local filesystem folders can be granted."},
      {PickedPath{t / "missing"}, "The selected folder is unavailable."},
      {PickedPath{t / "a-file"}, "The selected path is not a folder."},
  };
  for (auto& c : cases) {
    h.picker().push(c.outcome);
    if (c.rejection.empty())
      EXPECT_EQ(h.value("app_file_grant_pick"), Json(nullptr));
    else
      EXPECT_EQ(h.rejection("app_file_grant_pick"), c.rejection);
  }
  // The harness starts without a grant file, so its absence shows that none of these outcomes
  // wrote the store.
  EXPECT_FALSE(fs::exists(h.grants_file()));
}

// The store is filled to exactly 128 valid grants, one short of nothing, so the next new folder is
// the first to exceed the limit.
TEST(GrantCommands, PickAtTheLimitOfGrants) {
  Harness h;
  const auto& t = h.tmp();
  Json grants = Json::array();
  for (int i = 0; i < 128; ++i) {
    fs::create_directories(t / ("d" + std::to_string(i)));
    grants.push_back(
        testing::grant_entry(qova::base::Uuid::v4().to_string(), (t / ("d" + std::to_string(i))).native(), false, i));
  }
  testing::write_grant_file(h.grants_file(), grants);
  fs::create_directories(t / "new");
  h.load();
  h.picker().push(PickedPath{t / "new"});
  EXPECT_EQ(h.rejection("app_file_grant_pick"), "Qova supports up to 128 folder grants on one installation.");
  h.picker().push(PickedPath{t / "d5"});
  // Folder d5 is already granted, so a full store still answers with its grant; createdAt is the
  // index 5 it was written with. The lookup has to come before the limit check for this to work.
  EXPECT_EQ(h.value("app_file_grant_pick")["createdAt"], 5);
}

// Revoking one grant cancels the watches first and commits the file afterwards. A failed commit
// therefore leaves the list as it was, but not the watches.
TEST(GrantCommands, RevokeCancelsEveryWatchAndKeepsStateOnAFailedCommit) {
  Harness h;
  const auto& t = h.tmp();
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  const std::string ida = "00000000-0000-4000-8000-00000000000a";
  const std::string idb = "00000000-0000-4000-8000-00000000000b";
  testing::write_grant_file(h.grants_file(), Json::array({testing::grant_entry(ida, (t / "a").native(), true),
                                                          testing::grant_entry(idb, (t / "b").native(), false)}));
  auto& state = h.load();
  // The watches are registered by name and token, with no link to a grant, which is why revoking
  // "a" cancels both.
  qova::rt::CancelToken w1, w2;
  ASSERT_TRUE(state.register_watch("w1", w1));
  ASSERT_TRUE(state.register_watch("w2", w2));

  // An unknown id leaves the watches running.
  EXPECT_EQ(h.value("app_file_grant_revoke", Json{{"grantId", "nope"}}), Json(false));
  EXPECT_FALSE(w1.cancelled());

  // The rename cannot replace a directory: the commit fails.
  fs::remove(h.grants_file());
  fs::create_directories(h.grants_file() / "occupied");
  EXPECT_EQ(h.rejection("app_file_grant_revoke", Json{{"grantId", ida}}), "Could not commit the grant store.");
  EXPECT_TRUE(w1.cancelled() && w2.cancelled());  // the watches stay cancelled
  EXPECT_EQ(state.running_watches(), 0u);
  // Both grants are still listed: the list in memory gives up an entry only once the file has been
  // committed.
  EXPECT_EQ(h.value("app_file_grants_list").size(), 2u);
  EXPECT_TRUE(fs::is_directory(h.grants_file() / "occupied"));
  // The temporary written for the failed rename has been removed again.
  EXPECT_TRUE(testing::leftovers_none(h.data_dir()));

  fs::remove_all(h.grants_file());
  // With the obstacle gone the same call succeeds, so the failure left nothing behind that blocks
  // another try.
  EXPECT_EQ(h.value("app_file_grant_revoke", Json{{"grantId", ida}}), Json(true));
  Json left = h.value("app_file_grants_list");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], idb);
  EXPECT_EQ(Json::parse(read_file(h.grants_file()))["grants"], left);
  // A repeated revoke finds no such id and answers false.
  EXPECT_EQ(h.value("app_file_grant_revoke", Json{{"grantId", ida}}), Json(false));
}

// Each failure is provoked at a different stage: finding the parent, making it, encoding the text
// and writing it.
TEST(GrantStorePersist, EachFailingStepHasItsSentenceAndKeepsTheOldFile) {
  TempDir t;
  GrantStore store{1, {FileGrant{"00000000-0000-4000-8000-000000000001", t.path(), "t", false, 1}}};
  // The parent folder cannot be made: a file stands in its place.
  testing::touch(t / "blocker");
  auto r = persist_grant_store(t / "blocker/sub/app-file-grants.v1.json", store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code + " " + r.error().message, "FILE_IO_ERROR Could not prepare the grant store.");

  // A path that is not UTF-8 cannot be written to the file.
  GrantStore bad = store;
  // The byte 0xff occurs in no UTF-8 text, yet it is allowed in a Linux path, so the store can
  // hold this path but not encode it.
  bad.grants[0].path = Path("/tmp/bad\xff");
  write_text(t / "g.json", "old");
  EXPECT_EQ(persist_grant_store(t / "g.json", bad).error().message, "Could not encode the grant store.");
  // The root has no parent in which a temporary could be made.
  EXPECT_EQ(persist_grant_store("/", store).error().message, "Grant store has no parent directory.");

  // Writing fails part-way (a file size limit in a child process).
  std::string child = testing::run_in_child(
      [&]() -> std::string {
        // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. When it
        // is ignored, the write returns an error that persist_grant_store can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Eight bytes are used up within the first key of the JSON text. The limit holds for the
        // whole process and a lowered hard limit cannot normally be raised again, hence the child.
        rlimit lim{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto w = persist_grant_store(t / "g.json", store);
        if (w) return "persist succeeded";
        if (w.error().message != "Could not persist the grant store.") return w.error().message;
        return {};
      },
      /*as_nobody=*/false);
  EXPECT_EQ(child, "");
  // Still the text from before the encoding failure, so neither failure touched the target.
  EXPECT_EQ(read_file(t / "g.json"), "old");
  EXPECT_TRUE(testing::leftovers_none(t.path()));
}

// File commands share the grant lock for reading, and a change needs it alone. A command thus sees
// the same grants from its start to its end.
TEST(GrantCommands, AGrantChangeWaitsForRunningFileCommands) {
  Harness h;
  const auto& t = h.tmp();
  fs::create_directories(t / "a");
  const std::string id = "00000000-0000-4000-8000-00000000000a";
  testing::write_grant_file(h.grants_file(), Json::array({testing::grant_entry(id, (t / "a").native(), false)}));
  auto& state = h.load();
  auto reading = state.read_grants();  // a file command holding the read side
  std::atomic<bool> done{false};
  // The change runs on its own thread because it blocks for as long as this one holds the read
  // side.
  std::thread change([&] {
    h.value("app_file_grant_set_write", Json{{"grantId", id}, {"write", true}});
    done = true;
  });
  while (state.grant_lock_waiting() == 0) std::this_thread::yield();
  // The loop above waits until the change is queued on the lock. Without it, these checks could
  // pass merely because the thread had not started yet.
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(Json::parse(read_file(h.grants_file()))["grants"][0]["write"].get<bool>());
  // Must come before the join; the other thread cannot finish while the read side is held.
  reading.unlock();
  change.join();
  EXPECT_TRUE(Json::parse(read_file(h.grants_file()))["grants"][0]["write"].get<bool>());
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
