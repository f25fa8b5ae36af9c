// Install location: the bundle and display rules on a table of executable
// paths, and the file-system probe on real folders with fixture mount
// tables.
#include "src/shell/install_location/install_location.h"
#include "support/temp_dir.h"

#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::install_location {
namespace {

namespace fs = std::filesystem;

// Checks how an executable path becomes an install record and how the facts about its file system
// are read. locate runs on path texts with FakeHost in place of the file system: existence comes
// from a set, and the fake probe logs its path and leaves a mark in fs_type. probe itself runs on
// a real temporary folder, with a mount table passed in as text or the system's own. The command
// test then takes the whole way for the test binary. Cases that need root or user attributes are
// skipped where these are missing.
struct FakeHost {
  std::set<std::string> existing;
  std::vector<std::string> probed;
  // The callbacks point back to this object, so it must outlive the Host. A temporary FakeHost in
  // a call's arguments is enough, as it lives until the call has returned.
  Host host() {
    Host h;
    h.exists = [this](const fs::path& p) { return existing.count(p.string()) > 0; };
    h.probe = [this](const fs::path& p, InstallLocation& r) {
      probed.push_back(p.string());
      r.fs_type = "probed";
    };
    return h;
  }
};

TEST(Locate, BundleHomeAndMacPathRules) {
  // In the first row the file name, MacOS and Contents are dropped to reach App.app, then the home
  // folder becomes ~. Folders match by whole names: /Users/anna is not inside /Users/ann,
  // /VolumesX is no mounted volume and AppTranslocationX no translocation. An empty home shortens
  // nothing, just like an unset one.
  struct Case {
    const char* exe;
    const char* home;  // null: HOME unset
    const char* path;  // expected display path; null: the fallback record
    const char* probed;
    bool translocated = false;
    bool on_mounted_volume = false;
  } cases[] = {
      {"/Users/ann/Applications/App.app/Contents/MacOS/qova-desktop-app", "/Users/ann", "~/Applications/App.app",
       "/Users/ann/Applications/App.app"},
      {"/Users/anna/App.app/Contents/MacOS/qova-desktop-app", "/Users/ann", "/Users/anna/App.app",
       "/Users/anna/App.app"},
      {"/Users/ann/Contents/MacOS/qova-desktop-app", "/Users/ann", "~", "/Users/ann"},
      {"/Users/ann/App.app/Contents/MacOS/qova-desktop-app", "", "/Users/ann/App.app", "/Users/ann/App.app"},
      {"/Users/ann/App.app/Contents/MacOS/qova-desktop-app", nullptr, "/Users/ann/App.app", "/Users/ann/App.app"},
      {"/Volumes/Qova/Qova.app/Contents/MacOS/qova-desktop-app", "/Users/ann", "/Volumes/Qova/Qova.app",
       "/Volumes/Qova/Qova.app", false, true},
      {"/VolumesX/Qova.app/Contents/MacOS/qova-desktop-app", nullptr, "/VolumesX/Qova.app", "/VolumesX/Qova.app"},
      {"/private/var/folders/AppTranslocation/1A2B/d/Qova.app/Contents/MacOS/qova-desktop-app", nullptr,
       "/private/var/folders/AppTranslocation/1A2B/d/Qova.app", "/private/var/folders/AppTranslocation/1A2B/d/Qova.app",
       true},
      {"/private/var/AppTranslocationX/Qova.app/Contents/MacOS/qova-desktop-app", nullptr,
       "/private/var/AppTranslocationX/Qova.app", "/private/var/AppTranslocationX/Qova.app"},
      // Not in a Contents/MacOS folder (the match is exact): the folder itself.
      {"/opt/qova/bin/qova-desktop-app", "/opt", "~/qova/bin", "/opt/qova/bin"},
      {"/opt/Qova.app/contents/macos/qova-desktop-app", nullptr, "/opt/Qova.app/contents/macos",
       "/opt/Qova.app/contents/macos"},
      // A Contents/MacOS folder whose bundle is missing: the fallback.
      {"/gone/Qova.app/Contents/MacOS/qova-desktop-app", nullptr, nullptr, nullptr},
      // No parent folder.
      {"qova-desktop-app", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    FakeHost fake;
    // /gone/Qova.app is left out on purpose, which leads to the fallback. The two folders under
    // /opt are left out as well and still give a record: existence decides only for bundles.
    for (const char* p :
         {"/Users/ann/Applications/App.app", "/Users/anna/App.app", "/Users/ann", "/Users/ann/App.app",
          "/Volumes/Qova/Qova.app", "/VolumesX/Qova.app", "/private/var/folders/AppTranslocation/1A2B/d/Qova.app",
          "/private/var/AppTranslocationX/Qova.app"})
      fake.existing.insert(p);
    // A null HOME must become nullopt, since a std::string can't be made from a null pointer; an
    // empty one stays an empty text.
    std::optional<std::string> home;
    if (c.home) home = c.home;
    auto r = locate(fs::path(c.exe), home, fake.host());
    if (!c.path) {
      EXPECT_EQ(r, fallback_location());
      // The fallback is returned without a look at the file system.
      EXPECT_TRUE(fake.probed.empty());
      continue;
    }
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(fake.probed, std::vector<std::string>{c.probed}) << "the probe sees the real path, not the display one";
    EXPECT_EQ(r.translocated, c.translocated);
    EXPECT_EQ(r.on_mounted_volume, c.on_mounted_volume);
    EXPECT_EQ(r.fs_type, "probed");
    EXPECT_FALSE(r.parent_writable) << "starts false; only the probe sets it";
  }
  // No executable path at all ends in the fallback too, whatever the home folder is.
  EXPECT_EQ(locate(std::nullopt, "/Users/ann", FakeHost{}.host()), fallback_location());
}

TEST(Locate, FallbackAndKeyOrder) {
  // The dumped text is compared, so the order of the keys is checked along with the values. The
  // fallback says that the parent is writable, whereas locate starts a record with false.
  auto j = fallback_location().to_json();
  EXPECT_EQ(j.dump(),
            R"({"path":"","read_only":false,"parent_writable":true,"translocated":false,"on_mounted_volume":false,)"
            R"("quarantined":false,"mount_point":"","fs_type":""})");
}

// A real folder tree: <tmp>/Apps/Qova.app/Contents/MacOS.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    bundle = root / "Apps" / "Qova.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
  }

  // A mount table with the root and a mount at `point`, on devices no real
  // path has.
  static std::string table_with(const fs::path& point, const std::string& opts, const std::string& type,
                                const std::string& super) {
    // Two lines in the layout of Linux's mountinfo. `opts` are the options of the mount itself and
    // stand before the lone dash; `super` are those of the file system and come last.
    return "1 0 250:1 / / rw - ext4 /dev/fixture rw\n2 1 250:2 / " + point.string() + " " + opts + " - " + type +
           " /dev/loop9 " + super + "\n";
  }

  qova::testing::TempDir tmp{"qova-install"};
  fs::path root;
  fs::path bundle;
};

TEST_F(ProbeTest, MountFactsAndReadOnlyFromTheMountTable) {
  // ro on either side makes the bundle read-only: the second row has it only in the mount's
  // options, the third only in the file system's.
  struct Case {
    std::string opts, super;
    bool read_only;
  } cases[] = {{"rw,relatime", "rw", false}, {"ro,relatime", "rw", true}, {"rw", "ro,norock", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts + " " + c.super);
    InstallLocation r;
    // Both / and Apps hold the bundle, and the deeper mount must win. No test sets the attribute
    // user.qova.none, so quarantined stays false.
    probe(bundle, r, {table_with(root / "Apps", c.opts, "iso9660", c.super), "user.qova.none"});
    EXPECT_EQ(r.mount_point, (root / "Apps").string());
    EXPECT_EQ(r.fs_type, "iso9660");
    EXPECT_EQ(r.read_only, c.read_only);
    EXPECT_TRUE(r.parent_writable);
    EXPECT_FALSE(r.quarantined);
  }
  // A mount point that only shares a prefix of characters does not hold it.
  InstallLocation r;
  // The text of root/App is a prefix of root/Apps, but it is another folder. The bundle therefore
  // belongs to /, which the table mounts rw.
  probe(bundle, r, {table_with(root / "App", "ro", "iso9660", "ro"), "user.qova.none"});
  EXPECT_EQ(r.mount_point, "/");
  EXPECT_FALSE(r.read_only);
}

TEST_F(ProbeTest, MissingBundleLeavesTheStatFactsAlone) {
  InstallLocation r;
  // The table has a read-only mount that would cover this path. Its facts must not be taken over,
  // because the bundle itself isn't there.
  probe(root / "nothing-here.app", r, {table_with(root, "ro", "iso9660", "ro"), "user.qova.none"});
  EXPECT_EQ(r.mount_point, "");
  EXPECT_EQ(r.fs_type, "");
  EXPECT_FALSE(r.read_only);
  EXPECT_TRUE(r.parent_writable) << "the parent folder exists and is writable";

  InstallLocation untouched;
  untouched.fs_type = "kept";
  // The length 8 counts the zero byte in the middle; without it the text would end at /tmp/a, a
  // different path. Such a path leaves the record untouched.
  probe(fs::path(std::string("/tmp/a\0b", 8)), untouched);
  EXPECT_EQ(untouched.fs_type, "kept");
}

TEST_F(ProbeTest, TheRealMountTableKnowsTheTempFolder) {
  InstallLocation r;
  probe(bundle, r);
  EXPECT_FALSE(r.mount_point.empty());
  EXPECT_FALSE(r.fs_type.empty());
  EXPECT_EQ(r.mount_point.front(), '/');
}

TEST_F(ProbeTest, QuarantineIsThePresenceOfTheAttribute) {
  // File systems may refuse attributes in the user namespace, so a failure here skips the test.
  // The value is arbitrary, as only the name is looked for.
  if (::setxattr(bundle.c_str(), "user.qova.quarantine", "0081;", 5, 0) != 0)
    GTEST_SKIP() << "this file system keeps no user attributes";
  InstallLocation r;
  probe(bundle, r, {"", "user.qova.quarantine"});
  EXPECT_TRUE(r.quarantined);
  InstallLocation plain;
  probe(bundle, plain);  // the macOS name, which Linux never stores
  EXPECT_FALSE(plain.quarantined);
}

// Runs `body` as the user nobody in a child process; its exit code.
int as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // The child leaves through _exit, which keeps it from running the test program's exit handlers
  // and from flushing its copied buffers a second time.
  if (pid == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Extra groups go first, or they could still grant access to the folder.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 101 stands for a child ended by a signal. With 100 for a failed change of user, both stay
  // clear of the codes 0 to 2 that the body below returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(ProbeTest, AFolderTheUserMayNotWriteIsNotParentWritable) {
  // Permission bits don't hold root back, so the check has to run as another user, and only root
  // can become one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // Others need read and search rights here, or nobody could not get down to the bundle at all.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  // Others may enter and list Apps but not write to it. This is the bundle's parent, whose write
  // permission is being asked about.
  fs::permissions(root / "Apps", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  int code = as_nobody([&] {
    InstallLocation r;
    probe(bundle, r, {"", "user.qova.none"});
    if (r.mount_point.empty()) return 2;  // the probe did not reach the bundle
    return r.parent_writable ? 1 : 0;
  });
  // Only 0 passes: 1 means reported as writable, 2 not reached, 100 no change of user, 101 ended
  // by a signal.
  EXPECT_EQ(code, 0);
}

TEST(InstallLocationCommand, AnswersTheRecordForThisExecutable) {
  commands::Table table;
  register_commands(table);
  const auto* row = table.find("get_install_location");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->lane, commands::Lane::Main);
  auto answer = row->body(commands::Call("get_install_location", commands::Json::object(), "main"));
  ASSERT_TRUE(answer);
  const auto& j = std::get<commands::Json>(answer->value);
  // Collected in the record's own order, which is compared as well as the names.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "read_only", "parent_writable", "translocated", "on_mounted_volume",
                                            "quarantined", "mount_point", "fs_type"}));
  // The test binary is not in a bundle: its folder is reported.
  auto exe = fs::read_symlink("/proc/self/exe");
  // getenv returns null when HOME is unset; the expected path is then not shortened.
  const char* home = std::getenv("HOME");
  EXPECT_EQ(j["path"],
            display_path(exe.parent_path().string(), home ? std::optional<std::string>(home) : std::nullopt));
  EXPECT_FALSE(j["mount_point"].get<std::string>().empty());
}

}  // namespace
}  // namespace qova_desktop_app_lib::install_location
