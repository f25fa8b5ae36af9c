// Permission status and the settings panes: exact keys, the full-disk
// probes on a fixture home folder (denials seen by an unprivileged child),
// and the opener, both a double and the real one with no handler set up.
#include "src/shell/os_perms/os_perms.h"
#include "support/temp_dir.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::os_perms {
namespace {

namespace fs = std::filesystem;

// Keys are matched whole: a capital letter, a leading space, a hyphen in place of the underscore
// or an empty key each count as unknown. The status query answers such a key with "unknown", while
// opening its pane is an error.
TEST(PermissionKeys, ExactKeysOnlyAndTheirPanes) {
  struct Case {
    const char* key;
    // Null skips the status check. The full-disk answer depends on files in a home folder, which
    // the fixture tests below set up for themselves.
    const char* status;  // os_permission_status
    const char* url;     // opened, or null: the unknown-key error
  } cases[] = {
      {"accessibility", "granted", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"screen_recording", "granted", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"full_disk_access", nullptr, "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
      {"Accessibility", "unknown", nullptr},
      {" accessibility", "unknown", nullptr},
      {"screen-recording", "unknown", nullptr},
      {"", "unknown", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.status) {
      EXPECT_EQ(to_string(os_permission_status(c.key)), c.status);
    }
    std::vector<std::string> opened;
    // This double records the address in place of opening it, so the test sees both what was asked
    // for and whether anything was asked at all.
    auto r = open_permission_settings(c.key, [&](std::string_view url) -> qova::base::Result<void> {
      opened.emplace_back(url);
      return {};
    });
    if (c.url) {
      EXPECT_TRUE(r);
      EXPECT_EQ(opened, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(r);
      // The key is repeated in the message as it was given, so the empty key leaves nothing after
      // the colon and space.
      EXPECT_EQ(r.error().message, std::string("unknown permission key: ") + c.key);
      // An unknown key has to be refused before the opener is called.
      EXPECT_TRUE(opened.empty());
    }
  }
}

TEST(PermissionKeys, StatusNames) {
  EXPECT_EQ(to_string(PermissionStatus::Granted), "granted");
  EXPECT_EQ(to_string(PermissionStatus::Denied), "denied");
  EXPECT_EQ(to_string(PermissionStatus::NotApplicable), "not_applicable");
  EXPECT_EQ(to_string(PermissionStatus::Unknown), "unknown");
}

// The opener's own message is kept and follows a fixed prefix, so the user sees both what failed
// and why.
TEST(OpenSettings, OpenerFailureBecomesTheSentence) {
  auto r = open_permission_settings("screen_recording", [](std::string_view) -> qova::base::Result<void> {
    return qova::base::fail("No application is set up to open x-apple.systempreferences links.");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Couldn't open the permission settings pane: No application is set up to open "
            "x-apple.systempreferences links.");
}

TEST(OpenSettings, TheRealOpenerWithNoHandlerFails) {
  // GIO reads these on first use: folders with no applications at all.
  qova::testing::TempDir tmp("qova-perms-xdg");
  const fs::path& dir = tmp.path();
  // Four separate empty folders, one for each variable set below, so that no desktop entry or
  // default handler of the machine can be found.
  for (const char* sub : {"data", "dirs", "config", "cdirs"}) fs::create_directories(dir / sub);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (dir / "dirs").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (dir / "cdirs").c_str(), 1);
  // Going through the command table uses the opener that the command itself supplies, since no
  // double can be passed in here.
  commands::Table table;
  register_commands(table);
  auto r =
      table.find("open_permission_settings")
          ->body(commands::Call("open_permission_settings", commands::Json{{"permission", "accessibility"}}, "main"));
  ASSERT_FALSE(r);
  // rfind with position 0 can only match at the start, so this is a prefix test. The text after
  // the prefix comes from the system and is not pinned down.
  EXPECT_EQ(r.error().message.rfind("Couldn't open the permission settings pane: ", 0), 0u) << r.error().message;
  // A bare prefix would hide the reason, so some text must follow it.
  EXPECT_GT(r.error().message.size(), std::string("Couldn't open the permission settings pane: ").size());
}

// Runs `body` as the user nobody in a child process; its exit code.
int as_nobody(const std::function<int()>& body) {
  // The child leaves through _exit, so it never returns into the test runner or runs the parent's
  // exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: clearing the groups and changing the group id need root's rights, which
    // setuid gives up. Exit code 100 means that this step failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 101. Like 100, it lies outside the codes 0, 1 and 3 that
  // status_as_nobody() uses, so a broken run cannot pass for an answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Builds a fake home folder in which the TCC database and the Mail folder can each be absent,
// readable or locked. Tests call the make functions first and then ask for the status, either
// directly or as another user.
class FullDiskAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path();
    // Other users may enter and list the home, so a denial comes from the folder a test has locked
    // and not from the home itself.
    fs::permissions(home, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }

  // The mode of the TCC folder makes the difference: with 0700 another user cannot reach TCC.db,
  // and with 0701 they can open it by name although they cannot list the folder. The parent
  // folders are opened explicitly, so they do not cause the denial.
  void make_tcc(bool locked) {
    auto dir = home / "Library/Application Support/com.apple.TCC";
    fs::create_directories(dir);
    open_for_others(home / "Library");
    open_for_others(home / "Library/Application Support");
    std::ofstream(dir / "TCC.db") << "x";
    fs::permissions(dir, locked ? fs::perms::owner_all : fs::perms::owner_all | fs::perms::others_exec);
  }
  // The unlocked form is a plain folder. The locked form is a symbolic link whose target lies
  // behind a closed folder, so following it is refused and not merely reported as missing.
  void make_mail(bool locked) {
    fs::create_directories(home / "Library");
    open_for_others(home / "Library");
    if (!locked) {
      fs::create_directories(home / "Library/Mail");
      return;
    }
    // Mail behind a folder nobody may enter, while the TCC path stays
    // simply missing.
    fs::create_directories(home / "locked/Mail");
    // Only this folder is closed. Locking Library would also refuse the TCC path, and the case
    // would no longer test Mail on its own.
    fs::permissions(home / "locked", fs::perms::owner_all);
    fs::create_symlink(home / "locked/Mail", home / "Library/Mail");
  }
  // Replaces the whole mode with 0705: the owner may do everything, others may read and enter, and
  // the group gets nothing.
  static void open_for_others(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  // The answer for an unprivileged user: 0 granted, 1 denied, 3 unknown.
  int status_as_nobody() {
    // An exit code is all that comes back from the child, so the status is turned into a number
    // there. Any status other than Granted or Denied becomes 3.
    return as_nobody([this] {
      switch (full_disk_access(home)) {
        case PermissionStatus::Granted: return 0;
        case PermissionStatus::Denied: return 1;
        default: return 3;
      }
    });
  }

  qova::testing::TempDir tmp{"qova-perms-home"};
  fs::path home;
};

TEST_F(FullDiskAccess, NoFilesIsUnknownAndAnyReadableFileIsGranted) {
  EXPECT_EQ(full_disk_access(home), PermissionStatus::Unknown);
  // A home folder that is not known gives the same answer as one without the probed files.
  EXPECT_EQ(full_disk_access(std::nullopt), PermissionStatus::Unknown);
  make_mail(false);
  EXPECT_EQ(full_disk_access(home), PermissionStatus::Granted) << "the Mail folder decides when TCC.db is missing";
  // Removes the Mail folder as well, so the next answer rests on TCC.db alone.
  fs::remove_all(home / "Library");
  make_tcc(false);
  EXPECT_EQ(full_disk_access(home), PermissionStatus::Granted);
  EXPECT_EQ(status(Permission::FullDiskAccess, home), PermissionStatus::Granted);
}

TEST_F(FullDiskAccess, DenialsSeenByAnUnprivilegedUser) {
  // Switching user needs root, and root itself passes over the permission bits, so a denial has to
  // be observed from the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  struct Case {
    const char* name;
    int tcc;   // 0 none, 1 readable, 2 locked
    int mail;  // the same
    // The exit code from status_as_nobody().
    int expected;
  } cases[] = {
      {"locked TCC decides even with a readable Mail", 2, 1, 1},
      {"readable TCC", 1, 0, 0},
      {"locked Mail without TCC", 0, 2, 1},
      {"nothing", 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees go, since each row needs a fresh start. Removing Library deletes the Mail link
    // but not its target, which is why the locked folder is removed separately.
    fs::remove_all(home / "Library");
    fs::remove_all(home / "locked");
    // Zero skips the file and 2 locks it. The first row calls make_tcc(true) and make_mail(false),
    // and expects 1: the denial on TCC.db is not outweighed by a Mail folder that can be read.
    if (c.tcc) make_tcc(c.tcc == 2);
    if (c.mail) make_mail(c.mail == 2);
    EXPECT_EQ(status_as_nobody(), c.expected);
  }
}

TEST(PermissionCommands, DecodeThePermissionKey) {
  commands::Table table;
  register_commands(table);
  // Calls the registered body directly, so decoding of the arguments is tested along with the
  // answer.
  auto run = [&](const char* name, commands::Json args) {
    return table.find(name)->body(commands::Call(name, std::move(args), "main"));
  };
  auto ok = run("os_permission_status", {{"permission", "accessibility"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<commands::Json>(ok->value), "granted");
  // A key that is present but not known is still a successful call.
  auto other = run("os_permission_status", {{"permission", "camera"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<commands::Json>(other->value), "unknown");
  // Leaving the key out is a decoding error, unlike an unknown value.
  auto missing = run("os_permission_status", commands::Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `permission` for command `os_permission_status`: command os_permission_status missing "
            "required key permission");
  // The same kind of unknown key fails here, because there is no pane to open.
  auto unknown = run("open_permission_settings", {{"permission", "Accessibility"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown permission key: Accessibility");
}

}  // namespace
}  // namespace qova_desktop_app_lib::os_perms
