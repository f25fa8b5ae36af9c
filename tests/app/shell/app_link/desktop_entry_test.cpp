// The desktop entry that register-url-handler.sh writes: qova: links given
// to the real xdg-open (with no desktop of its own, as on a plain X
// session) and to gio open reach the program with the link as its one
// argument.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;

// The script, found from this file. A compiler handed a relative path (as
// ccache hands it) names the file from the build folder, the one above the
// test's.
fs::path script() {
  fs::path file(__FILE__);
  if (file.is_relative()) file = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / file;
  return file.parent_path().parent_path().parent_path().parent_path().parent_path() / "src" / "shell" / "app_link" /
         "register-url-handler.sh";
}

// A user's session of its own under `home`: no desktop named, no session
// bus, a display named but never opened, no browser to fall back on.
std::vector<std::string> session_env(const fs::path& home) {
  const char* path = std::getenv("PATH");
  return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
          "HOME=" + home.string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_DATA_DIRS=" + (home / "system").string(),
          "XDG_CURRENT_DESKTOP=X-Generic",
          "DISPLAY=:97",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
          "BROWSER=false"};
}

// Runs `argv` in `env` and waits for it: its exit status, -1 when it did
// not start or end normally.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), vars.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  return run({"sh", "-c", "command -v " + tool + " >/dev/null"}, {"PATH=" + std::string(path ? path : "")}) == 0;
}

// A stand-in for the program that writes its arguments, one a line, to
// "args" beside itself.
void write_stand_in(const fs::path& exe) {
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                        "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n";
  fs::permissions(exe, fs::perms::owner_all);
}

// The value of Exec= in the entry written.
std::string exec_line(const fs::path& home) {
  std::ifstream in(home / "data" / "applications" / "com.tessiro.desktop.desktop");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Exec=")) return line.substr(5);
  return "";
}

TEST(DesktopEntry, XdgOpenAndGioOpenHandTheLinkToTheProgram) {
  for (const char* tool : {"xdg-open", "gio", "bash"})
    ASSERT_TRUE(on_path(tool)) << tool << " is missing; scripts/deps installs it";
  struct Case {
    const char* name;
    const char* folder;
    bool bare;  // written unquoted, so xdg-open's own reading starts it
  };
  const Case cases[] = {
      {"a plain path", "Qova.app/Contents/MacOS", true},
      // xdg-open cannot start a program whose path has blanks in any
      // writing of Exec=; the desktops' launchers read the quoted one.
      {"a path that must be quoted", "my apps/it's \"Qova\" $HOME `x` \\ done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qova::testing::TempDir home;
    const auto exe = home.path() / c.folder / "qova-desktop-app";
    write_stand_in(exe);
    const auto env = session_env(home.path());
    ASSERT_EQ(run({"bash", script().string(), exe.string()}, env), 0);
    const std::string exec = exec_line(home.path());
    const auto args = exe.parent_path() / "args";
    if (c.bare) {
      EXPECT_EQ(exec, exe.string() + " %u");
      EXPECT_EQ(run({"xdg-open", "qova://app/inbox"}, env), 0) << exec;
      EXPECT_EQ(qova::testing::read_file(args), "qova://app/inbox\n") << exec;
      fs::remove(args);
    }
    // gio starts the program and returns; the stand-in may still be on
    // its way.
    EXPECT_EQ(run({"gio", "open", "qova://app/inbox"}, env), 0) << exec;
    EXPECT_TRUE(qova::testing::wait_until([&] { return fs::exists(args); })) << exec;
    EXPECT_EQ(qova::testing::read_file(args), "qova://app/inbox\n") << exec;
  }
}

}  // namespace
