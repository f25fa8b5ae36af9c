// Reminder cards on a real X display (skipped without one).
#include <gtest/gtest.h>

#include "app/meetings/meeting/x11_windows.h"
#include "src/meetings/reminders/reminders.h"

namespace qova_desktop_app_lib::reminders {
namespace {

// Shows two reminder cards on an X display, measures their windows by label and checks that they
// are viewable, 360 x 116, and stacked without overlap.
TEST(ReminderCardsOnX11, StackAtTheTopRight) {
  if (!x11_test::have_display()) GTEST_SKIP() << "no display (run under scripts/with-services)";
  const std::string a = "reminder-0", b = "reminder-1";
  auto seen = x11_test::run_and_measure(
      "com.tessiro.desktop.remindercards",
      [](qova::shell::App& app) {
        auto reminders = Reminders::watch(app);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(show_meeting_reminder(app, *reminders, {"Standup", "s", 5, {}, {}}));
      },
      {a, b}, 800);
  // The second card starts 128 below the first: 116 for the card and a gap of 12, so 24 + 128 =
  // 152.
  for (const auto& [label, y] : {std::pair{a, 24}, std::pair{b, 152}}) {
    const auto g = seen[label];
    EXPECT_EQ(g.x, 1084) << label;
    EXPECT_EQ(g.y, y) << label;
    EXPECT_EQ(g.width, 360) << label;
    EXPECT_EQ(g.height, 116) << label;
    EXPECT_TRUE(g.viewable) << label;
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::reminders
