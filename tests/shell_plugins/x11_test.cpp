// Services that need an X display (scripts/with-services provides one):
// global shortcuts and the clipboard.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

#include "platform/shell/plugins/clipboard.h"
#include "platform/shell/plugins/global_shortcuts.h"
#include "shell_plugins/support.h"

namespace qova_plugin_tests {
namespace {

using namespace qova::shell::plugins::shortcuts;

// Events records this combination alone; the grab test uses kCtrlAltF12, so the two never compete
// for a key.
constexpr Hotkey kCtrlShiftSpace{0x20, kControl | kShift};
// Tests run in parallel on one display: each grabs its own key.
constexpr Hotkey kCtrlAltF12{0xffc9, kControl | kAlt};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running.
#define REQUIRE_DISPLAY() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/with-services)"

// Handler calls append under the mutex while the test thread waits on the condition variable.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<KeyState> seen;
  Handler handler() {
    return [this](const Hotkey& h, KeyState s) {
      if (!(h == kCtrlShiftSpace)) return;
      std::lock_guard g(mu);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  // Counts from the start of the test, since seen is never cleared; false if fewer than n arrived
  // within five seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() >= n; });
  }
};

TEST(GlobalShortcuts, KeyHeldByAnotherClientIsAlreadyRegistered) {
  REQUIRE_DISPLAY();
  auto first = GlobalShortcuts::connect();
  // A second connection plays the other client, so the conflict needs no second process.
  auto second = GlobalShortcuts::connect();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->register_hotkey(kCtrlAltF12));
  EXPECT_TRUE((*first)->register_hotkey(kCtrlAltF12));  // ours already

  auto taken = (*second)->register_hotkey(kCtrlAltF12);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find("already registered"), std::string::npos) << taken.error().message;
  EXPECT_FALSE((*second)->is_registered(kCtrlAltF12));

  // Releasing the grab frees the key for the second connection, after which the first has nothing
  // left to unregister.
  ASSERT_TRUE((*first)->unregister_hotkey(kCtrlAltF12));
  EXPECT_TRUE((*second)->register_hotkey(kCtrlAltF12));
  EXPECT_FALSE((*first)->unregister_hotkey(kCtrlAltF12));
}

TEST(GlobalShortcuts, PressAndReleaseArriveWhateverTheLockKeys) {
  REQUIRE_DISPLAY();
  auto s = GlobalShortcuts::connect();
  ASSERT_TRUE(s);
  Events events;
  (*s)->set_handler(events.handler());
  ASSERT_TRUE((*s)->register_hotkey(kCtrlShiftSpace));

  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  // One key stroke gives two events, a press and a release.
  ASSERT_TRUE(events.wait_for(2));
  {
    std::lock_guard g(events.mu);
    EXPECT_EQ(events.seen[0], KeyState::Pressed);
    EXPECT_EQ(events.seen[1], KeyState::Released);
  }
  // With NumLock on, the grab of the NumLock variant fires.
  ASSERT_EQ(run({"xdotool", "key", "Num_Lock"}).first, 0);
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+space"}).first, 0);
  // Two earlier events plus two new ones make four. The result is kept and checked only after
  // NumLock is toggled back, so a timeout here does not leave it on.
  bool with_numlock = events.wait_for(4);
  run({"xdotool", "key", "Num_Lock"});
  EXPECT_TRUE(with_numlock);

  // Another combination of the same key is not ours.
  ASSERT_EQ(run({"xdotool", "key", "ctrl+space"}).first, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a while in which nothing may happen
  std::lock_guard g(events.mu);
  EXPECT_EQ(events.seen.size(), 4u);
}

TEST(GlobalShortcuts, NoDisplayIsASentence) {
  // The display is named explicitly, so this runs with or without DISPLAY set.
  auto s = GlobalShortcuts::connect(":4242");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No X display is available, so global shortcuts cannot be registered.");
}

TEST(Clipboard, WrittenTextIsOnTheClipboard) {
  REQUIRE_DISPLAY();
  // Unlike gtk_init, this returns false on failure instead of ending the process.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto cb = qova::shell::plugins::clipboard::make_gtk_clipboard();
  // The dash and the tick take several bytes each in UTF-8, so the round trip covers more than
  // ASCII.
  const std::string text = "Meeting notes — 3 items ✓";
  ASSERT_TRUE(cb->write_text(text));
  auto back = cb->read_text();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  // The bytes 0xff and 0xfe never occur in UTF-8, so the write must be refused.
  auto bad = cb->write_text(std::string("\xff\xfe", 2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The text for the clipboard is not valid UTF-8.");
}

}  // namespace
}  // namespace qova_plugin_tests
