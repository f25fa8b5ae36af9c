/*
 * Checks what each window may do through the bridge, by command, by URL and by file path.
 * Permissions depend on the label of the calling window, so the tables pair allowed cases with
 * near misses that differ in one label, command or character. Some tests ask the default
 * capability set directly, one sends calls through the dispatcher to real windows, and the path
 * tests build a directory tree with links, because paths are resolved before they are matched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "shell/harness.h"

namespace qova_desktop_app_lib {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using testing::Harness;

TEST(Capabilities, WindowTablesOfTheShippedConfiguration) {
  auto caps = default_capabilities("/home/u", "/home/u/.cache/com.tessiro.desktop");
  struct Case {
    const char* label;
    const char* plugin;
    const char* command;
    bool allowed;
  };
  // Labels may match by pattern: reminder-1 and reminder-12 share rules that plain reminder does
  // not get. Plugin names must match whole, so windowx gains nothing from window. Both is_visible
  // and the bare is_ are allowed, as a rule on the prefix gives.
  const Case cases[] = {
      {"launcher", "window", "hide", true},
      {"launcher", "window", "show", false},
      {"main", "window", "show", true},
      {"meeting-prompt", "window", "show", true},
      {"recorder-pill", "window", "set_position", true},
      {"main", "window", "set_position", false},
      {"reminder-1", "window", "hide", false},
      {"reminder-12", "window", "close", true},
      {"main", "window", "close", false},
      {"reminder-1", "opener", "open_url", true},
      {"launcher", "opener", "open_url", false},
      {"reminder", "opener", "open_url", false},  // "reminder-*" needs the dash
      {"main", "notification", "notify", true},
      {"launcher", "notification", "notify", false},
      {"recorder-pill", "fs", "write_file", true},
      {"recorder-pill", "fs", "read_file", false},
      {"main", "fs", "read_file", true},
      {"launcher", "window", "is_visible", true},
      {"launcher", "window", "is_", true},
      {"launcher", "event", "listen", true},
      {"main", "autostart", "enable", false},
      {"main", "global-shortcut", "register", false},
      {"main", "windowx", "hide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caps.allows(c.label, c.plugin, c.command), c.allowed) << c.label << " " << c.plugin << ":" << c.command;
  }
}

TEST(Capabilities, LauncherMayHideButNotShowThroughTheBridge) {
  Harness h;
  // The windows have to exist, so that a refusal comes from the permission check and an allowed
  // call has something to act on.
  for (const char* l : {"main", "launcher", "reminder-1"}) {
    qova::shell::WindowConfig w;
    w.label = l;
    ASSERT_TRUE(h.app->create_window(w));
  }

  auto show = h.call("launcher", "plugin:window|show");
  EXPECT_FALSE(show->ok);
  EXPECT_EQ(show->error, "Command plugin:window|show not allowed by ACL");

  auto hide = h.call("launcher", "plugin:window|hide");
  EXPECT_TRUE(hide->ok) << hide->error;
  // The call named no label, so it acted on the window it came from.
  EXPECT_FALSE(*h.app->window("launcher")->is_visible());

  EXPECT_EQ(h.call("reminder-1", "plugin:window|hide")->error, "Command plugin:window|hide not allowed by ACL");
  // The refused call must also have had no effect, not merely have reported an error.
  EXPECT_TRUE(*h.app->window("reminder-1")->is_visible());

  // main may show the launcher again; a missing target is a sentence.
  EXPECT_TRUE(h.call("main", "plugin:window|show", {{"label", "launcher"}})->ok);
  EXPECT_TRUE(*h.app->window("launcher")->is_visible());
  // The permission check passes here, and the failure comes from looking up the target window.
  EXPECT_EQ(h.call("main", "plugin:window|show", {{"label", "nope"}})->error, "There is no window labelled nope.");

  // Allowed but not registered (yet) is "not found", never a hang.
  EXPECT_EQ(h.call("main", "plugin:notification|notify")->error, "Command plugin:notification|notify not found");
  // Malformed plugin names are ordinary unknown commands.
  EXPECT_EQ(h.call("main", "plugin:window")->error, "Command plugin:window not found");
}

TEST(Capabilities, UrlScopes) {
  auto caps = default_capabilities("/home/u", "");
  struct Case {
    const char* label;
    const char* url;
    bool allowed;
  };
  // The scheme is compared without regard to case and as a whole, so HTTPS passes and httpx does
  // not. The system settings scheme is open to main but not to launcher.
  const Case cases[] = {
      {"reminder-2", "https://example.com/a/b?c=d", true},
      {"reminder-2", "HTTPS://example.com/", true},
      {"launcher", "https://example.com/", true},
      {"launcher", "mailto:someone@example.com", true},
      {"main", "x-apple.systempreferences:com.apple.preference.security", true},
      {"launcher", "x-apple.systempreferences:com.apple.preference.security", false},
      {"main", "file:///etc/passwd", false},
      {"main", "javascript:alert(1)", false},
      {"main", "httpx://example.com", false},
      {"main", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caps.url_allowed(c.label, "opener:url", c.url), c.allowed) << c.label << " " << c.url;
}

// Builds a fresh tree for each test: a home and a cache folder that are in scope, an outside
// folder that is not, and links that lead out of and into the scopes. The capabilities are made
// from these temporary paths.
class PathScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's tree.
    root = fs::temp_directory_path() / ("qova-scope-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left; creating the links would
    // fail if they were already there.
    fs::remove_all(root);
    fs::create_directories(root / "home/docs");
    fs::create_directories(root / "cache/recordings/2026/12");
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside/secret.txt") << "x";
    std::ofstream(root / "cache/recordings/spool-1.wav") << "x";
    // Lies inside the allowed folder but points out of it, so matching on the text alone would let
    // its contents through.
    fs::create_directory_symlink(root / "outside", root / "cache/recordings/escape");
    fs::create_directory_symlink(root / "home", root / "home-link");
    caps = default_capabilities((root / "home").string(), (root / "cache").string());
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  qova::shell::Capabilities caps;
};

TEST_F(PathScopes, CanonicalisedBeforeMatchingAndStarStaysInItsComponent) {
  const std::string r = root.string();
  struct Case {
    std::string label, group, path;
    bool allowed;
  };
  // Several rows look allowed until they are resolved: recordings/../../outside climbs two levels
  // to the root and ends in outside, and recordings/nope/../../recordings-x becomes
  // cache/recordings-x, which shares only the first letters of the allowed folder. The home-link
  // row goes the other way: its text is out of scope, but it resolves into home.
  const std::vector<Case> cases = {
      {"main", "fs", r + "/cache/recordings", true},
      {"main", "fs", r + "/cache/recordings/spool-1.wav", true},
      {"main", "fs", r + "/cache/recordings/2026/12/new.wav", true},  // "**", not yet existing
      {"recorder-pill", "fs", r + "/cache/recordings/spool-2.wav", true},
      {"launcher", "fs", r + "/cache/recordings/spool-1.wav", false},
      {"main", "fs", r + "/cache/recordings/../../outside/secret.txt", false},
      {"main", "fs", r + "/cache/recordings/escape/secret.txt", false},  // a link out
      {"main", "fs", r + "/cache/recordings/nope/../../recordings-x", false},
      {"main", "fs", r + "/cache/recordingsX", false},
      {"main", "fs", r + "/cache", false},
      {"main", "fs", "cache/recordings/spool-1.wav", false},  // relative
      {"main", "opener:path", r + "/home", true},
      {"main", "opener:path", r + "/home/docs/a.txt", true},
      {"main", "opener:path", r + "/home-link/docs", true},  // the same folder through a link
      {"main", "opener:path", r + "/home/../outside", false},
      {"main", "opener:path", r + "/homeward", false},
      {"launcher", "opener:path", r + "/home/docs", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(caps.path_allowed(c.label, c.group, c.path), c.allowed) << c.label << " " << c.path;
}

TEST(PathGlob, StarNeverCrossesASlash) {
  using qova::shell::path_glob_matches;
  EXPECT_TRUE(path_glob_matches("/a/*", "/a/b"));
  EXPECT_FALSE(path_glob_matches("/a/*", "/a/b/c"));
  // The star needs a component to match, so the folder itself is not covered by its own pattern.
  EXPECT_FALSE(path_glob_matches("/a/*", "/a"));
  EXPECT_TRUE(path_glob_matches("/a/**", "/a/b/c"));
  EXPECT_TRUE(path_glob_matches("/a/**/z", "/a/z"));
  EXPECT_TRUE(path_glob_matches("/a/**/z", "/a/b/c/z"));
  EXPECT_FALSE(path_glob_matches("/a/*.wav", "/a/b/c.wav"));
  EXPECT_TRUE(path_glob_matches("/a/?.wav", "/a/b.wav"));
  // The question mark, like the star, does not match a slash.
  EXPECT_FALSE(path_glob_matches("/a/?", "/a//"));
}

TEST(CanonicalPath, ResolvesDotsAndLinks) {
  using qova::shell::canonical_path;
  EXPECT_EQ(canonical_path("/"), "/");
  // The dot goes, a/.. cancels out and the double slash becomes one. None of these folders need
  // exist, which lets a file be checked before it is created.
  EXPECT_EQ(canonical_path("/nonexistent-qova/./a/../b//c"), "/nonexistent-qova/b/c");
  // Going up from the root stays at the root, so surplus .. parts cannot make the path invalid or
  // relative.
  EXPECT_EQ(canonical_path("/../../etc"), "/etc");
  EXPECT_EQ(canonical_path(""), std::nullopt);
  EXPECT_EQ(canonical_path("relative/path"), std::nullopt);
  // The explicit length of 4 keeps the zero byte and the b in the view. System calls would stop at
  // the zero and see /a, a different path from the one checked, so it is refused.
  EXPECT_EQ(canonical_path(std::string_view("/a\0b", 4)), std::nullopt);
}

}  // namespace
}  // namespace qova_desktop_app_lib
