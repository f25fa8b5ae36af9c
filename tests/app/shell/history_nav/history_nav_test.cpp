// Navigation events from the mouse's back and forward buttons.
#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/shell/history_nav/history_nav.h"

namespace qova_desktop_app_lib::history_nav {
namespace {

using qova::shell::Json;
using qova::shell::headless::HeadlessApp;

// Passes mouse button releases to on_button_release on a headless app and reads the events that
// come out, then checks what install writes to standard error. Buttons 8 and 9 become back and
// forward events for main, unless main is resolved and the release fell in another window. The
// table shares one app whose event list keeps growing, so each row measures against the count
// taken just before its call.
TEST(HistoryNav, ButtonsEightAndNineNavigateInMainOnly) {
  HeadlessApp app{qova::shell::Builder{}};
  struct Case {
    bool resolved, in_main;
    unsigned button;
    std::optional<std::string> emitted;
  };
  const std::vector<Case> cases = {
      {true, true, 8, "back"},
      {true, true, 9, "forward"},
      {true, true, 1, std::nullopt},
      {true, true, 2, std::nullopt},
      {true, true, 3, std::nullopt},
      {true, true, 4, std::nullopt},
      {true, false, 8, std::nullopt},
      {true, false, 9, std::nullopt},
      // Main unresolved: every window's buttons count.
      {false, false, 8, "back"},
      {false, false, 9, "forward"},
      {false, false, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto before = app.events().size();
    on_button_release(app, c.resolved, c.in_main, c.button);
    auto ev = app.events();
    std::string where = "button " + std::to_string(c.button) + (c.in_main ? " in main" : " elsewhere");
    // A row without an event must leave the list as it was; looking at the last event would find
    // one from an earlier row.
    if (!c.emitted) {
      EXPECT_EQ(ev.size(), before) << where;
      continue;
    }
    ASSERT_EQ(ev.size(), before + 1) << where;
    EXPECT_EQ(ev.back().target, "main");
    EXPECT_EQ(ev.back().event, "history-nav");
    EXPECT_EQ(ev.back().payload, Json(*c.emitted));
  }
}

TEST(HistoryNav, InstallReportsWhatItCannotDo) {
  // A loop that has ended cannot take the installation.
  HeadlessApp stopped{qova::shell::Builder{}};
  stopped.stop_loop();
  ::testing::internal::CaptureStderr();
  install(stopped);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[history_nav] run_on_main_thread failed: The application has stopped.\n");

  // Without GTK there is nothing to watch; installed once only.
  HeadlessApp app{qova::shell::Builder{}};
  ::testing::internal::CaptureStderr();
  install(app);
  install(app);
  // Runs what install handed to the main thread. Both calls fall into one capture, so a second
  // installation attempt would show as a second line.
  app.run_pending();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[history_nav] NSEvent monitor could not be installed\n");
}

}  // namespace
}  // namespace qova_desktop_app_lib::history_nav
