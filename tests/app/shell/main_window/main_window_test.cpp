// Sizing the main window to its display, and bringing it forward.
#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib::main_window {
namespace {

using qova::shell::Monitor;
using qova::shell::Position;
using qova::shell::Size;
using qova::shell::headless::HeadlessApp;

// Fills in just the fields these cases vary: the work area's origin, its size and the scale. The
// rest of the Monitor keeps its defaults.
Monitor work_area(int x, int y, int w, int h, double scale = 1.0) {
  Monitor m;
  m.work_position = {x, y};
  m.work_size = {w, h};
  m.scale_factor = scale;
  return m;
}

TEST(DisplayFrame, FitsTheWorkAreaUpToTheBound) {
  struct Case {
    Monitor monitor;
    // No value means that the window is to be left as it is.
    std::optional<Frame> frame;
  };
  // Each side is capped, the width at 2100 and the height at 1400, and what is left over is split
  // evenly around the window. For 3000 x 1000 at (100, 50) the width is cut to 2100, so x is 100 +
  // 900 / 2 = 550, while the height fits and y stays 50. An area of exactly 1460 x 800, or one
  // with a zero or negative side, gives no frame.
  const std::vector<Case> cases = {
      {work_area(0, 25, 1440, 875), Frame{{1440, 875}, {0, 25}}},
      {work_area(0, 25, 2560, 1415), Frame{{2100, 1400}, {230, 33}}},  // 25 + 7.5 rounded
      {work_area(0, 0, 1460, 800), std::nullopt},
      {work_area(0, 0, 1920, 1080), Frame{{1920, 1080}, {0, 0}}},
      {work_area(100, 50, 3000, 1000), Frame{{2100, 1000}, {550, 50}}},
      {work_area(1920, 0, 1280, 720), Frame{{1280, 720}, {1920, 0}}},
      {work_area(-1280, 0, 1460, 900), Frame{{1460, 900}, {-1280, 0}}},
      {work_area(0, 0, 2100, 1400), Frame{{2100, 1400}, {0, 0}}},
      // Logical pixels come from the shell as they are; the scale is not
      // applied a second time.
      {work_area(0, 0, 1440, 875, 2.0), Frame{{1440, 875}, {0, 0}}},
      {work_area(0, 0, 0, 800), std::nullopt},
      {work_area(0, 0, 1460, -1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = plan_display_frame(c.monitor);
    std::string where = std::to_string(c.monitor.work_size.width) + "x" + std::to_string(c.monitor.work_size.height);
    // This must be an ASSERT: it ends the test on a mismatch, so c.frame is known to hold a value
    // when it is read below.
    ASSERT_EQ(got.has_value(), c.frame.has_value()) << where;
    if (got) {
      EXPECT_EQ(got->size, c.frame->size) << where;
      EXPECT_EQ(got->position, c.frame->position) << where;
    }
  }
}

TEST(MainWindow, SizingUsesTheWindowsMonitor) {
  HeadlessApp app{qova::shell::Builder{}};
  qova::shell::WindowConfig c;
  c.label = "main";
  c.size = {1460, 800};
  // The position is off the origin, so a window that was wrongly moved would show it.
  c.position = Position{5, 5};
  auto w = app.create_window(c);
  ASSERT_TRUE(w);
  // The headless monitor is exactly 1460 x 800: left as it is.
  size_main_window_to_display(app, **w);
  EXPECT_EQ(*(*w)->inner_size(), (Size{1460, 800}));
  EXPECT_EQ(*(*w)->outer_position(), (Position{5, 5}));
}

TEST(MainWindow, FocusRestoresShowsAndFocuses) {
  HeadlessApp app{qova::shell::Builder{}};
  focus_main_window(app);  // no main window: nothing happens
  // run_pending() returns how many posted tasks it ran, so zero proves that the call queued
  // nothing.
  EXPECT_EQ(app.run_pending(), 0u);
  qova::shell::WindowConfig c;
  c.label = "main";
  auto w = *app.create_window(c);
  // The window is both minimized and hidden, so the focus call has two separate states to undo.
  ASSERT_TRUE(w->minimize());
  ASSERT_TRUE(w->hide());
  focus_main_window(app);
  // These hold before run_pending(): on the main thread the window itself is changed at once.
  EXPECT_FALSE(*w->is_minimized());
  EXPECT_TRUE(*w->is_visible());
  EXPECT_TRUE(*w->is_focused());
  // The activation is posted to the main thread.
  EXPECT_EQ(app.run_pending(), 1u);
}

TEST(MainWindow, FocusFromAnotherThreadIsPostedToTheMainThread) {
  HeadlessApp app{qova::shell::Builder{}};
  qova::shell::WindowConfig c;
  c.label = "main";
  auto w = *app.create_window(c);
  ASSERT_TRUE(w->hide());
  // The join makes sure the call has returned before the check, so a window that is still hidden
  // means that the work was queued and not just late.
  std::thread([&] { focus_main_window(app); }).join();
  EXPECT_FALSE(*w->is_visible());
  app.run_pending();
  EXPECT_TRUE(*w->is_visible());
}

TEST(MainWindow, FailedActivationPostIsReported) {
  HeadlessApp app{qova::shell::Builder{}};
  qova::shell::WindowConfig c;
  c.label = "main";
  auto w = *app.create_window(c);
  // The loop stops only after the window exists, so the call finds a window and fails at posting
  // the activation.
  app.stop_loop();
  ::testing::internal::CaptureStderr();
  focus_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[focus] activate_app_macos: run_on_main_thread failed: The application has stopped.\n");
  // The window is focused directly, so the failed post costs just the activation of the
  // application.
  EXPECT_TRUE(*w->is_focused());
}

}  // namespace
}  // namespace qova_desktop_app_lib::main_window
