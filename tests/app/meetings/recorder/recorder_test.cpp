// The recorder pill on the headless shell.
#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/meetings/recorder/recorder.h"

namespace qova_desktop_app_lib::recorder {
namespace {

using qova::shell::Monitor;
using qova::shell::Position;
using qova::shell::Size;
using qova::shell::headless::HeadlessApp;

// Drives the recorder pill, a small window that stands in for the main one, on a shell without a
// real display. The tests follow its life: address and place are computed, the window is opened
// hidden, revealed by its page or by a timed fallback, resized for a warning and closed. Collapse
// and expand then move the user between the pill and the window labelled "main". Calls that find
// no window to act on mostly succeed and do nothing; collapsing without a pill is the exception.
TEST(RecorderPill, AddressAndPlacement) {
  EXPECT_EQ(page_address({}), "/recorder-pill?agentId=&orgId=&userId=");
  EXPECT_EQ(page_address({"a 1", "o/2", "\xc3\xa9"}), "/recorder-pill?agentId=a%201&orgId=o%2F2&userId=%C3%A9");
  // The 52 x 108 pill keeps 24 from the right and 48 from the bottom: 1440 - 52 - 24 = 1364 and
  // 900 - 108 - 48 = 744. With no monitor the same 1440 x 900 is assumed, and on one too small the
  // negative results become 0.
  EXPECT_EQ(placement(Monitor{"m", {0, 0}, {1440, 900}, {0, 0}, {1440, 900}, 1.0}), (Position{1364, 744}));
  EXPECT_EQ(placement(std::nullopt), (Position{1364, 744}));
  EXPECT_EQ(placement(Monitor{"m", {0, 0}, {40, 60}, {0, 0}, {40, 60}, 1.0}), (Position{0, 0}));
}

TEST(RecorderPill, ShowsItselfWhenThePageNeverRevealsIt) {
  HeadlessApp app{qova::shell::Builder{}};
  EXPECT_FALSE(pill_open(app));
  ASSERT_TRUE(open_recorder_pill(app, {}));
  EXPECT_TRUE(pill_open(app));
  const auto* config = app.config_of(kLabel);
  ASSERT_NE(config, nullptr);
  EXPECT_FALSE(config->visible);
  EXPECT_TRUE(config->focus);
  EXPECT_EQ(config->size, (Size{52, 108}));
  auto w = app.window(kLabel);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->outer_position().value(), (Position{1384, 644}));  // 1460 x 800 headless display
  EXPECT_FALSE(w->is_visible().value());
  // Nothing here calls reveal, so the pill can appear only by its own fallback. A failed
  // visibility query counts as not yet visible.
  ASSERT_TRUE(app.run_until([&] { return w->is_visible().value_or(false); }, std::chrono::seconds(10)));
  EXPECT_TRUE(w->is_focused().value());

  // Closed: gone, and the watcher's question says so.
  ASSERT_TRUE(close_recorder_pill(app));
  app.run_pending();
  EXPECT_EQ(app.window(kLabel), nullptr);
  EXPECT_FALSE(pill_open(app));
  // Closing a pill that is already gone is a success.
  EXPECT_TRUE(close_recorder_pill(app));
}

TEST(RecorderPill, RevealLeavesAVisiblePillAlone) {
  HeadlessApp app{qova::shell::Builder{}};
  EXPECT_TRUE(reveal_recorder_pill(app));  // no pill: nothing to do
  ASSERT_TRUE(open_recorder_pill(app, {"agent", std::nullopt, std::nullopt}));
  auto w = app.window(kLabel);
  ASSERT_TRUE(reveal_recorder_pill(app));
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_TRUE(w->is_focused().value());
  // A second window takes the focus away from the pill, which sets up a visible pill without
  // focus.
  qova::shell::WindowConfig other;
  other.label = "main";
  ASSERT_TRUE(app.create_window(other));
  ASSERT_TRUE(w->hide());
  ASSERT_TRUE(w->show());  // visible without focus
  ASSERT_TRUE(reveal_recorder_pill(app));
  // Revealing a pill that is already visible does not pull the focus back to it; opening it again,
  // below, does.
  EXPECT_FALSE(w->is_focused().value());

  // Opening again re-targets the open pill without moving it.
  ASSERT_TRUE(w->navigate("qova://localhost/recorder-pill?agentId=agent&orgId=&userId="));
  ASSERT_TRUE(w->set_position({5, 6}));
  ASSERT_TRUE(open_recorder_pill(app, {"b", "o", "u"}));
  EXPECT_EQ(w->url().value(), "qova://localhost/recorder-pill?agentId=b&orgId=o&userId=u");
  EXPECT_EQ(w->outer_position().value(), (Position{5, 6}));
  EXPECT_TRUE(w->is_focused().value());
}

TEST(RecorderPill, WarningHeightKeepsTheBottomEdge) {
  HeadlessApp app{qova::shell::Builder{}};
  EXPECT_TRUE(set_recorder_pill_warning(app, true));  // no pill: nothing happens
  ASSERT_TRUE(open_recorder_pill(app, {}));
  auto w = app.window(kLabel);
  ASSERT_TRUE(w->set_position({1364, 744}));
  ASSERT_TRUE(set_recorder_pill_warning(app, true));
  // The warning adds 26 to the height, so the top moves up by 26: 744 + 108 and 718 + 134 both end
  // at 852.
  EXPECT_EQ(w->inner_size().value(), (Size{52, 134}));
  EXPECT_EQ(w->outer_position().value(), (Position{1364, 718}));
  ASSERT_TRUE(set_recorder_pill_warning(app, false));
  EXPECT_EQ(w->inner_size().value(), (Size{52, 108}));
  EXPECT_EQ(w->outer_position().value(), (Position{1364, 744}));
}

TEST(RecorderPill, CollapseAndExpandMoveBetweenPillAndMainWindow) {
  HeadlessApp app{qova::shell::Builder{}};
  EXPECT_TRUE(expand_recorder(app));  // no main window: nothing happens
  qova::shell::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));
  auto m = app.window("main");
  // The pill is looked for before the main window is hidden; otherwise this failure would leave
  // the user with no window.
  EXPECT_EQ(collapse_recorder(app).error().message, "recorder pill window is not open");
  EXPECT_TRUE(m->is_visible().value());

  ASSERT_TRUE(open_recorder_pill(app, {}));
  ASSERT_TRUE(collapse_recorder(app));
  auto pill = app.window(kLabel);
  EXPECT_TRUE(pill->is_visible().value());
  EXPECT_TRUE(pill->is_focused().value());
  EXPECT_FALSE(m->is_visible().value());

  // The main window is now both hidden and minimized, and expanding has to undo both.
  ASSERT_TRUE(m->minimize());
  ASSERT_TRUE(expand_recorder(app));
  EXPECT_TRUE(m->is_visible().value());
  EXPECT_FALSE(m->is_minimized().value());
  EXPECT_TRUE(m->is_focused().value());
  EXPECT_TRUE(pill->is_visible().value());
}

}  // namespace
}  // namespace qova_desktop_app_lib::recorder
