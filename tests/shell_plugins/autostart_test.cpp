// Launch at login: the XDG autostart entry in a temporary config home.
#include <gtest/gtest.h>

#include "platform/shell/plugins/autostart.h"
#include "shell_plugins/harness.h"

namespace qova_plugin_tests {
namespace {

using qova::shell::plugins::autostart::LaunchAtLogin;
using qova::shell::plugins::autostart::Options;
using qova::shell::plugins::autostart::quote_exec_arg;

// Checks where the autostart entry is placed, what it contains, how its Exec line is escaped and
// that the page cannot switch it. Most cases build a LaunchAtLogin from options and a made-up
// environment, so the entry path follows from those two and not from the session running the
// tests. Enabling writes the desktop file, and the enabled state is read back from that file,
// which is why a test can change the state by rewriting it. The last case goes through the app and
// its access table instead.
TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  auto env =
      qova::base::env_from_map({{"XDG_CONFIG_HOME", (dir / "config").string()}, {"HOME", (dir / "home").string()}});
  // The space in the program path forces the quoted form of Exec that is checked below.
  LaunchAtLogin l(Options{"com.tessiro.desktop", "Qova", "/opt/My Apps/Qova.app/Contents/MacOS/qova-desktop-app", {}},
                  env);
  auto entry = dir / "config/autostart/com.tessiro.desktop.desktop";

  EXPECT_EQ(l.is_enabled(), false);
  ASSERT_TRUE(l.enable());
  auto text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Qova\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/Qova.app/Contents/MacOS/qova-desktop-app\"\n"), std::string::npos) << text;
  EXPECT_EQ(l.is_enabled(), true);
  ASSERT_TRUE(l.enable());  // again: same entry
  EXPECT_EQ(read_file(entry), text);

  ASSERT_TRUE(l.disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(l.is_enabled(), false);
  // Disabling when no entry exists counts as success, so callers need not ask first.
  EXPECT_TRUE(l.disable());  // already off

  // An entry the user switched off in the session settings counts as off.
  write_text(entry, "[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n");
  // The file exists here, so its presence alone does not mean enabled; its keys count too.
  EXPECT_EQ(l.is_enabled(), false);
  write_text(entry, "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(l.is_enabled(), false);
}

TEST(Autostart, FolderFollowsTheXdgRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> path;
  };
  // XDG_CONFIG_HOME counts only when it is absolute. Empty or relative values fall back to
  // HOME/.config, and a relative HOME leaves no path at all.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}, "/x/cfg/autostart/id.desktop"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/autostart/id.desktop"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config/autostart/id.desktop"},
      {{{"HOME", "relative"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    LaunchAtLogin l(Options{"id", "Qova", "/bin/true", {}}, qova::base::env_from_map(c.env));
    auto p = l.entry_path();
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.path);
  }
  // The id becomes the file name, so one with a path separator could name a file outside the
  // autostart folder. It yields no path.
  LaunchAtLogin bad(Options{"../escape", "Qova", "/bin/true", {}}, qova::base::env_from_map({{"HOME", "/h"}}));
  EXPECT_FALSE(bad.entry_path());
}

TEST(Autostart, ExecArgumentsAreQuoted) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  // A space, a dollar sign or a double quote brings on quoting, with the last two also escaped by
  // a backslash. A percent sign is doubled because Exec treats it as the start of a field code,
  // and needs no quotes. An empty argument becomes a pair of quotes so that it is not lost.
  const Case cases[] = {
      {"/usr/bin/qova", "/usr/bin/qova"},     {"/opt/a b/qova", "\"/opt/a b/qova\""},
      {"/opt/$HOME/q", "\"/opt/\\$HOME/q\""}, {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/100%/q", "/opt/100%%/q"},        {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_arg(c.arg), c.quoted) << c.arg;
  TempDir dir;
  // The path holds one backslash. Quoting makes it two and value escaping makes it four, which the
  // literal below spells as eight.
  LaunchAtLogin l(Options{"id", "Qova", "/opt/a\\b", {"--flag"}},
                  qova::base::env_from_map({{"HOME", dir.path().string()}}));
  auto text = l.entry_text();
  ASSERT_TRUE(text);
  // Exec quoting first ("\\" inside quotes), then the value escaping doubles it.
  EXPECT_NE(text->find("Exec=\"/opt/a\\\\\\\\b\" --flag\n"), std::string::npos) << *text;
  // A line break would end the Exec line and start another key, so enabling fails.
  LaunchAtLogin nl(Options{"id", "Qova", "/opt/a\nb", {}}, qova::base::env_from_map({{"HOME", dir.path().string()}}));
  EXPECT_FALSE(nl.enable());
}

TEST(Autostart, PageCommandsSwitchTheEntry) {
  PluginHarness h([&](qova::shell::App& app) {
    qova::shell::plugins::install_autostart_plugin(app, Options{"com.tessiro.desktop", "Qova", "/bin/true", {}});
  });
  // Installing the plugin leaves the LaunchAtLogin in the app's state, where native code can reach
  // it whatever the page is allowed.
  auto* l = h.app->state<LaunchAtLogin>();
  ASSERT_NE(l, nullptr);
  // The capability tables list no autostart command for any window.
  auto refused = h.call("main", "plugin:autostart|enable");
  EXPECT_EQ(refused->error, "Command plugin:autostart|enable not allowed by ACL");
}

}  // namespace
}  // namespace qova_plugin_tests
