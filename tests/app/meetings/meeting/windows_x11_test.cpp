// The prompt and the pill on a real X display (skipped without one).
#include <gtest/gtest.h>

#include "app/meetings/meeting/x11_windows.h"
#include "src/meetings/meeting/meeting.h"
#include "src/meetings/recorder/recorder.h"

namespace qova_desktop_app_lib::meeting {
namespace {

TEST(MeetingWindowsOnX11, PromptAndPillStandWhereTheyBelong) {
  if (!x11_test::have_display()) GTEST_SKIP() << "no display (run under scripts/with-services)";
  auto seen = x11_test::run_and_measure(
      "com.tessiro.desktop.meetingwindows",
      [](qova::shell::App& app) {
        EXPECT_TRUE(open_meeting_prompt(app, {"Zoom", std::nullopt, std::nullopt, std::nullopt}));
        // The pill's page never reveals it here: it shows itself.
        EXPECT_TRUE(recorder::open_recorder_pill(app, {}));
      },
      {std::string(kPromptLabel), std::string(recorder::kLabel)}, 4000);
  // The display is 1460 x 800 points.
  const auto prompt = seen[std::string(kPromptLabel)];
  EXPECT_EQ(prompt.x, 1116);
  EXPECT_EQ(prompt.y, 24);
  EXPECT_EQ(prompt.width, 320);
  EXPECT_EQ(prompt.height, 76);
  EXPECT_TRUE(prompt.viewable);
  const auto pill = seen[std::string(recorder::kLabel)];
  EXPECT_EQ(pill.x, 1384);
  EXPECT_EQ(pill.y, 644);
  EXPECT_EQ(pill.width, 52);
  EXPECT_EQ(pill.height, 108);
  EXPECT_TRUE(pill.viewable);
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting
