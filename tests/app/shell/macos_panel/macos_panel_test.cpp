// Floating panels: the diagnostics when a panel cannot float.
#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/shell/macos_panel/macos_panel.h"

namespace qova_desktop_app_lib::macos_panel {
namespace {

using qova::shell::headless::HeadlessApp;

// Four tag and what pairs run through the same window, because the expected line is built from
// both strings: the tag goes in the brackets and the what names the thing that will not float. The
// window's own label stays "launcher" throughout, so the tag must come from the argument.
TEST(MacosPanel, WindowWithoutNativeWindowIsReportedWithTagAndWhat) {
  HeadlessApp app{qova::shell::Builder{}};
  qova::shell::WindowConfig c;
  c.label = "launcher";
  auto w = app.create_window(c);
  ASSERT_TRUE(w);
  struct Case {
    std::string tag, what;
  };
  for (const auto& k :
       {Case{"launcher", "bar"}, Case{"recorder", "pill"}, Case{"meeting", "prompt"}, Case{"reminders", "card"}}) {
    ::testing::internal::CaptureStderr();
    // Stderr is captured in two halves, which tells output of the call itself from output of the
    // posted work.
    apply(app, *w, k.tag, k.what);
    // Nothing happens before the main thread runs the work.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    app.run_pending();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[" + k.tag + "] macos_panel: ns_window() unavailable; " + k.what + " will not float\n");
  }
}

TEST(MacosPanel, EndedLoopIsReported) {
  HeadlessApp app{qova::shell::Builder{}};
  // With the loop stopped, the post itself fails, so the line appears during the call and needs no
  // run_pending().
  app.stop_loop();
  ::testing::internal::CaptureStderr();
  apply(app, nullptr, "meeting", "prompt");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[meeting] macos_panel: run_on_main_thread failed: The application has stopped.\n");
}

}  // namespace
}  // namespace qova_desktop_app_lib::macos_panel
