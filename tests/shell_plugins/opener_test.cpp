// The opener: scheme checks, hand-off to the desktop's default handler, and
// showing items in the file manager over D-Bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/shell/plugins/opener.h"
#include "shell_plugins/harness.h"
#include "support/wait_until.h"

namespace qova_plugin_tests {
namespace {

namespace opener = qova::shell::plugins::opener;

// Checks the scheme rule by itself, without an app or a handler, so nothing is opened here.
TEST(Opener, SchemesThatRunCodeOrReachFilesAreRefused) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The refused rows include spellings that a plain prefix comparison would miss: mixed case and a
  // leading space. Text without a scheme and empty text are refused too.
  const Case cases[] = {
      {"https://qova.example/a?b#c", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"x-apple.systempreferences:com.apple.preference", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"vbscript:msgbox", false},
      {"file:///etc/passwd", false},
      {"no-scheme-here", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener::check_url(c.url).has_value(), c.ok) << c.url;
}

// A desktop entry for https links that records what it receives, selected
// through mimeapps.list in a private XDG config home.
void install_recording_handler(const fs::path& root, const fs::path& record) {
  // Printf with '%s' adds no newline, so the record holds exactly the argument and can be compared
  // with the whole URL.
  write_text(root / "bin/record-url", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + "'\n");
  // The desktop entry names this script as its program, so it needs the execute bits.
  fs::permissions(root / "bin/record-url", fs::perms(0755));
  // The %u in Exec is replaced by the URL being opened, which reaches the script as $1.
  write_text(root / "data/applications/recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root / "bin/record-url").string() +
                 " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
  write_text(
      root / "config/mimeapps.list",
      "[Default Applications]\nx-scheme-handler/https=recorder.desktop\nx-scheme-handler/http=recorder.desktop\n");
}

// The child's exit code tells the outcomes apart: 0 when the handler received the exact URL, 2
// when open_url refused, 3 when the wait ended without the right record.
TEST(OpenerDeathTest, HttpsUrlReachesTheDefaultHandler) {
  // GIO reads the XDG folders once per process: run in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the binary again and runs this test from its top, so the child
  // makes its own folder and handler before it reaches the block below. This setup must therefore
  // stay ahead of EXPECT_EXIT.
  TempDir dir;
  auto record = dir / "received.txt";
  install_recording_handler(dir.path(), record);
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
        auto r = opener::open_url("https://qova.example/path?q=1&x=%20y#frag");
        if (!r) {
          // Standard error of the child is shown by the death test when it fails, which makes the
          // reason for exit code 2 visible.
          std::fprintf(stderr, "%s\n", r.error().message.c_str());
          std::_Exit(2);
        }
        const std::string want = "https://qova.example/path?q=1&x=%20y#frag";
        qova::testing::wait_until([&] { return read_file(record) == want; });
        std::_Exit(read_file(record) == want ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The XDG folders are pointed at places where nothing is installed, so handlers registered on the
// machine running the test cannot answer for the scheme. The scheme itself passes check_url, so
// the refusal comes from the lookup.
TEST(OpenerDeathTest, SchemeWithoutHandlerIsRefusedWithASentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
        auto r = opener::open_url("x-apple.systempreferences:com.apple.preference.security");
        std::_Exit(!r && r.error().message == "No application is set up to open x-apple.systempreferences links." ? 0
                                                                                                                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sends commands from several windows to tell two kinds of refusal apart: those of the ACL, which
// have a fixed text, and those of the command itself.
TEST(Opener, PageCommandsAreGatedByTheUrlAndPathScopes) {
  PluginHarness h([](qova::shell::App& app) { qova::shell::plugins::install_opener_plugin(app); });
  auto js = h.call("main", "plugin:opener|open_url", {{"url", "javascript:alert(document.cookie)"}});
  EXPECT_EQ(js->error, "Command plugin:opener|open_url not allowed by ACL");
  auto file = h.call("reminder-1", "plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file->error, "Command plugin:opener|open_url not allowed by ACL");
  // This address is acceptable in itself; the refusal is due to the window that asks.
  auto launcher = h.call("launcher", "plugin:opener|open_url", {{"url", "https://qova.example"}});
  EXPECT_EQ(launcher->error, "Command plugin:opener|open_url not allowed by ACL");
  // Here the window and address are allowed, so the call gets as far as the command, which rejects
  // the "with" argument in its own words.
  auto with = h.call("main", "plugin:opener|open_url", {{"url", "https://qova.example"}, {"with", "sh"}});
  EXPECT_NE(with->error.find("not supported"), std::string::npos);
  // The text begins with the home folder but leads out of it: with home at /t/home,
  // "/t/home/../.." is the root. A scope that compared prefixes without resolving ".." would let
  // it through.
  auto path = h.call("main", "plugin:opener|open_path", {{"path", (h.home / "../..").string()}});
  EXPECT_EQ(path->error, "Command plugin:opener|open_path not allowed by ACL");
}

// Runs the same call against a bus without a file manager and then with a mock one, and last with
// an item that is not there.
TEST(Opener, RevealShowsTheItemThroughTheFileManagerOnTheBus) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  TempDir dir;
  write_text(dir / "rec.wav", "x");

  // No file manager on the bus: one line on standard error and a sentence.
  ::testing::internal::CaptureStderr();
  auto none = opener::reveal_item_in_dir(dir / "rec.wav", bus.address());
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No file manager is available to show the item.");
  EXPECT_TRUE(err.starts_with("[opener] ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  ASSERT_TRUE(
      bus.start_mock({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
                     "org.freedesktop.FileManager1"));
  // The mock owns the name but has no ShowItems until it is added. The signature "ass" is an array
  // of strings, for the items' URIs, followed by one string.
  auto [rc, out] =
      bus.gdbus({"call", "--dest", "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                 "--method", "org.freedesktop.DBus.Mock.AddMethod", "", "ShowItems", "ass", "", ""});
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(opener::reveal_item_in_dir(dir / "rec.wav", bus.address()));
  auto [rc2, calls] = bus.gdbus({"call", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                 "/org/freedesktop/FileManager1", "--method", "org.freedesktop.DBus.Mock.GetCalls"});
  ASSERT_EQ(rc2, 0);
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  // The item has to arrive as a file URI, not as a bare path.
  EXPECT_NE(calls.find("file://" + (dir / "rec.wav").string()), std::string::npos) << calls;

  // The file manager is present by now, so this failure can be due to the missing item alone.
  auto missing = opener::reveal_item_in_dir(dir / "nope.wav", bus.address());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace qova_plugin_tests
