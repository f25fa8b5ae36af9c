// browser-settings.json and browser-device-id.
#include <sys/stat.h>

#include <regex>

#include "fixture.h"
#include "src/browser_bridge/browser/settings.h"

namespace qova_desktop_app_lib::browser {
namespace {

using testing::BrowserFixture;
using testing::read_file;
using testing::write_file;

using Settings = BrowserFixture;

// Exercises the settings and the device identity, which live as two files in the data folder. The
// tests put content on disk or send it through browser_settings_set, then compare the file's bytes
// and what is read back. Unusable settings read as the defaults, while a failed write is reported
// to the caller. The identity is the trimmed text of its file or, where that gives nothing, a
// generated one.
TEST_F(Settings, ReadingFallsBackToDefaultsOnAnyFault) {
  const auto file = data / "browser-settings.json";
  EXPECT_EQ(ok("browser_settings_get"), Json::parse(R"({"headless":false,"profile":"","profileConsentAt":""})"));
  // One bad field discards the whole file: a null profileConsentAt also loses the headless value
  // of true beside it. Lacking keys take their defaults, unknown keys are ignored, and an array
  // fills the fields in order. A repeated key, trailing text and a byte that is not UTF-8 count as
  // faults.
  struct Case {
    const char* text;
    BrowserSettings expected;
  } cases[] = {
      {R"({"headless": true})", {true, "", ""}},
      {R"({"headless": true, "profile": "Work", "extra": 1})", {true, "Work", ""}},
      {R"([true, "p"])", {true, "p", ""}},
      {R"({"headless": true, "profileConsentAt": null})", {}},
      {R"({"profile": 5})", {}},
      {R"({"headless": true} x)", {}},
      {R"({"headless": true, "headless": false})", {}},
      {"\xff", {}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(read_browser_settings(host()), c.expected) << c.text;
  }
}

TEST_F(Settings, SetWritesTheThreeKeysInOrderAndGetReadsThemBack) {
  // Given in another order than the file must have, so the order on disk cannot come from the
  // caller.
  const Json settings = {{"profileConsentAt", "2026-01-02T03:04:05Z"}, {"profile", "Work"}, {"headless", true}};
  EXPECT_EQ(ok("browser_settings_set", Json{{"settings", settings}}), Json(nullptr));
  // The whole text is compared, so the two-space indent and the absence of a final line end are
  // fixed too.
  EXPECT_EQ(read_file(data / "browser-settings.json"),
            "{\n  \"headless\": true,\n  \"profile\": \"Work\",\n  \"profileConsentAt\": \"2026-01-02T03:04:05Z\"\n}");
  EXPECT_EQ(ok("browser_settings_get"),
            Json::parse(R"({"headless":true,"profile":"Work","profileConsentAt":"2026-01-02T03:04:05Z"})"));

  EXPECT_FALSE(call("browser_settings_set", Json{{"settings", {{"headless", "yes"}}}}));
  // With a regular file in place of the data folder, the folder cannot be made; just the prefix is
  // checked, as the rest is the system's text.
  fs::remove_all(data);
  write_file(data, "a file where the folder should be");
  EXPECT_TRUE(error("browser_settings_set", Json{{"settings", settings}}).starts_with("mkdir app data: "));
}

TEST_F(Settings, DeviceIdentityIsKeptTrimmedOrGeneratedAndStored) {
  const auto file = data / "browser-device-id";
  write_file(file, "  desk-1\n");
  EXPECT_EQ(compute_device_id(file), "desk-1");
  EXPECT_EQ(read_file(file), "  desk-1\n") << "not rewritten";

  // A file that is blank after trimming counts as having no identity, so a new one is made and
  // stored without a line end.
  write_file(file, " \n");
  const auto made = compute_device_id(file);
  EXPECT_TRUE(std::regex_match(made, std::regex("desktop-browser:[0-9a-f]+"))) << made;
  EXPECT_EQ(read_file(file), made);
  EXPECT_TRUE(compute_device_id(std::nullopt).starts_with("desktop-browser:"));

  // Compared with the first answer and not with `made`, since a value kept for the process can be
  // older than this test.
  const auto first = ok("browser_device_id");
  fs::remove(file);
  EXPECT_EQ(ok("browser_device_id"), first) << "kept for the process";
}

// A FIFO in place of either file answers at once: the settings read as the
// defaults, a set fails with the system's text, and the identity is made up
// for the process without the FIFO being touched. A settings file that is a
// link to a regular file is read and written through the link.
TEST_F(Settings, FifoInPlaceOfAFileAnswersAtOnceAndALinkedFileWorks) {
  fs::create_directories(data);
  const auto settings = data / "browser-settings.json";
  const auto id = data / "browser-device-id";
  // An ordinary open of a FIFO waits for the other end, and nobody opens it here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(id.c_str(), 0600), 0);
  EXPECT_EQ(read_browser_settings(host()), BrowserSettings{});
  // This is the text of ENXIO, which a non-blocking open for writing gives on a FIFO without a
  // reader.
  EXPECT_EQ(error("browser_settings_set", Json{{"settings", {{"headless", true}}}}),
            "write browser-settings.json: No such device or address");
  EXPECT_TRUE(compute_device_id(id).starts_with("desktop-browser:"));
  EXPECT_TRUE(fs::is_fifo(settings) && fs::is_fifo(id));

  fs::remove(settings);
  const auto dotfile = root / "dotfiles" / "browser.json";
  write_file(dotfile, R"({"profile": "Linked"})");
  fs::create_symlink(dotfile, settings);
  EXPECT_EQ(read_browser_settings(host()), (BrowserSettings{false, "Linked", ""}));
  EXPECT_EQ(ok("browser_settings_set", Json{{"settings", {{"headless", true}}}}), Json(nullptr));
  EXPECT_TRUE(fs::is_symlink(settings));
  // The set named headless alone, yet the profile "Linked" is gone: a set replaces all settings
  // and does not merge with the stored ones.
  EXPECT_EQ(read_browser_settings(host()), (BrowserSettings{true, "", ""}));
}

}  // namespace
}  // namespace qova_desktop_app_lib::browser
