// The meeting prompt window on the headless shell.
#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/meetings/meeting/meeting.h"

namespace qova_desktop_app_lib::meeting {
namespace {

using qova::shell::Monitor;
using qova::shell::headless::HeadlessApp;

// Each absent or empty field still leaves its key in the query with nothing after the equals sign,
// so the page can count on the same four keys in the same order.
TEST(MeetingPrompt, AddressEncodesEveryValue) {
  EXPECT_EQ(prompt_address({}), "/meeting-prompt?app=&agentId=&orgId=&userId=");
  // Escaping works on UTF-8 bytes, not characters: the two bytes C3 BC become %C3%BC. A space
  // becomes %20 rather than a plus, while the hyphen, underscore, dot and tilde pass through
  // unchanged.
  EXPECT_EQ(prompt_address({"Zoom M\xc3\xbc", "a-1", "o_2", "u.3~"}),
            "/meeting-prompt?app=Zoom%20M%C3%BC&agentId=a-1&orgId=o_2&userId=u.3~");
  // Separators inside a value must be escaped, or the ampersand in a&b would end the app value
  // early and start a new key.
  EXPECT_EQ(prompt_address({"a&b=c/d?", std::nullopt, std::nullopt, std::nullopt}),
            "/meeting-prompt?app=a%26b%3Dc%2Fd%3F&agentId=&orgId=&userId=");
}

TEST(MeetingPrompt, SitsAtTheTopRightOfThePrimaryDisplay) {
  auto display = [](int w, int h) { return Monitor{"m", {0, 0}, {w, h}, {0, 0}, {w, h}, 2.0}; };
  // The x is the display width less the 320 wide prompt and a 24 margin: 1728 - 320 - 24 = 1384.
  // The 2.0 does not scale the result.
  EXPECT_EQ(prompt_placement(display(1728, 1117)), (qova::shell::Position{1384, 24}));
  // Here 300 - 320 - 24 gives -44, which is held at 0 so the left edge stays on the display.
  EXPECT_EQ(prompt_placement(display(300, 200)), (qova::shell::Position{0, 24}));
  // With no display known, x matches a width of 1440: 1440 - 320 - 24 = 1096.
  EXPECT_EQ(prompt_placement(std::nullopt), (qova::shell::Position{1096, 24}));
}

TEST(MeetingPrompt, OpensHiddenThenShownAndRetargetsTheOpenOne) {
  HeadlessApp app{qova::shell::Builder{}};
  ASSERT_TRUE(open_meeting_prompt(app, {"Zoom", std::nullopt, std::nullopt, std::nullopt}));
  const auto* config = app.config_of(kPromptLabel);
  ASSERT_NE(config, nullptr);
  // The config holds what the window was created with, so it still says hidden after the prompt
  // has been shown; the live state is read from the window further down.
  EXPECT_FALSE(config->visible);
  EXPECT_FALSE(config->focus);
  EXPECT_FALSE(config->decorations);
  EXPECT_FALSE(config->resizable);
  EXPECT_TRUE(config->transparent);
  EXPECT_TRUE(config->always_on_top);
  EXPECT_EQ(config->size, (qova::shell::Size{320, 76}));
  EXPECT_EQ(config->url, "/meeting-prompt?app=Zoom&agentId=&orgId=&userId=");
  auto w = app.window(kPromptLabel);
  ASSERT_NE(w, nullptr);
  // The headless display is 1460 points wide.
  EXPECT_EQ(w->outer_position().value(), (qova::shell::Position{1116, 24}));
  EXPECT_TRUE(w->is_visible().value());
  // A first open shows the prompt without taking focus from whatever the user is working in.
  EXPECT_FALSE(w->is_focused().value());

  // Moved by the user, then opened again: same window, new page, focus.
  ASSERT_TRUE(w->navigate("qova://localhost/meeting-prompt?app=Zoom&agentId=&orgId=&userId="));
  ASSERT_TRUE(w->set_position({10, 500}));
  ASSERT_TRUE(open_meeting_prompt(app, {"Meet", "a", std::nullopt, std::nullopt}));
  // Comparing the pointers proves the window was reused, not closed and rebuilt under the same
  // label.
  EXPECT_EQ(app.window(kPromptLabel), w);
  EXPECT_EQ(w->url().value(), "qova://localhost/meeting-prompt?app=Meet&agentId=a&orgId=&userId=");
  EXPECT_EQ(w->outer_position().value(), (qova::shell::Position{10, 500}));
  EXPECT_TRUE(w->is_focused().value());

  // Closing is posted to the loop.
  ASSERT_TRUE(close_meeting_prompt(app));
  // Success from the close call means only that the request was queued; the window stays
  // registered until the loop runs.
  EXPECT_NE(app.window(kPromptLabel), nullptr);
  app.run_pending();
  EXPECT_EQ(app.window(kPromptLabel), nullptr);
  // Closing when no prompt is open counts as success, so callers need not check first.
  EXPECT_TRUE(close_meeting_prompt(app));
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting

namespace qova_desktop_app_lib::meeting {
namespace {

TEST(DetectionSwitch, TakesABooleanAndKeepsItsValueOtherwise) {
  commands::Table table;
  register_commands(table);
  const auto* row = table.find("set_meeting_detection_enabled");
  ASSERT_NE(row, nullptr);
  commands::StateRegistry states;
  // The registry is passed by address, so a state managed later is seen by the next call through
  // this same lambda.
  auto call = [&](const char* args) {
    return row->body(commands::Call("set_meeting_detection_enabled", commands::Json::parse(args), "main", &states));
  };
  // Nothing to switch is an error, not a switch made up for the call.
  auto unmanaged = call(R"({"enabled":false})");
  ASSERT_FALSE(unmanaged);
  EXPECT_NE(unmanaged.error().message.find("state not managed for field `detection`"), std::string::npos)
      << unmanaged.error().message;

  auto detection = std::make_shared<DetectionSwitch>();
  // The test keeps its own shared pointer to the managed object, which lets it read the command's
  // writes directly.
  states.manage(detection);
  EXPECT_TRUE(detection->enabled.load());
  ASSERT_TRUE(call(R"({"enabled":false})"));
  EXPECT_FALSE(detection->enabled.load());
  // The switch is off at this point, so reading "yes" as true would show up as a changed value
  // below.
  auto bad = call(R"({"enabled":"yes"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("expected a boolean"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(detection->enabled.load());
  ASSERT_TRUE(call(R"({"enabled":true})"));
  EXPECT_TRUE(detection->enabled.load());
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting
