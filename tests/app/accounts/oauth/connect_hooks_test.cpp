/*
 * Checks how connect_hooks() puts together the callbacks and limits it returns. A field installed
 * through set_connect_hooks comes first, then what set_connect_services lent, then a built-in
 * fallback. Both setters write state that outlives a test, so the fixture puts empty values back
 * after each one.
 */
#include "src/accounts/oauth/connect_hooks.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::oauth {
namespace {

using namespace std::chrono_literals;

struct ConnectHooksTest : ::testing::Test {
  // The lambdas capture locals of the test body by reference, so they must be dropped before a
  // later test could call them.
  void TearDown() override {
    set_connect_hooks({});
    set_connect_services({});
  }
};

TEST_F(ConnectHooksTest, WithNothingLentTheKeyFailsAndTheFocusDoesNothing) {
  auto h = connect_hooks();
  // The fallback is a callable that does nothing, not an empty field, so callers may invoke it
  // unchecked.
  ASSERT_TRUE(h.focus_main_window);
  h.focus_main_window();
  ASSERT_TRUE(h.api_key);
  EXPECT_FALSE(h.api_key());
  EXPECT_EQ(h.callback_limit, std::chrono::milliseconds(300s));
  EXPECT_EQ(h.start_request_limit, std::chrono::milliseconds(30s));
  EXPECT_TRUE(h.open_url && h.endpoints && h.print_line);
}

TEST_F(ConnectHooksTest, TheLentFocusAndKeyAreTheDefaults) {
  int focused = 0;
  set_connect_services({.focus_main_window = [&focused] { ++focused; },
                        .api_key = []() -> qova::base::Result<std::string> { return std::string("lent-key"); }});
  auto h = connect_hooks();
  h.focus_main_window();
  EXPECT_EQ(focused, 1);
  auto key = h.api_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "lent-key");
}

TEST_F(ConnectHooksTest, InstalledHooksWinOverTheLentDefaults) {
  int lent_focus = 0;
  int own_focus = 0;
  set_connect_services({.focus_main_window = [&lent_focus] { ++lent_focus; },
                        .api_key = []() -> qova::base::Result<std::string> { return std::string("lent-key"); }});
  ConnectHooks own;
  own.focus_main_window = [&own_focus] { ++own_focus; };
  own.api_key = []() -> qova::base::Result<std::string> { return std::string("own-key"); };
  own.callback_limit = 5s;
  set_connect_hooks(std::move(own));
  auto h = connect_hooks();
  h.focus_main_window();
  EXPECT_EQ(own_focus, 1);
  EXPECT_EQ(lent_focus, 0);
  EXPECT_EQ(*h.api_key(), "own-key");
  EXPECT_EQ(h.callback_limit, std::chrono::milliseconds(5s));

  // Fields left empty still take the lent default.
  ConnectHooks partial;
  partial.api_key = []() -> qova::base::Result<std::string> { return std::string("own-key"); };
  set_connect_hooks(std::move(partial));
  connect_hooks().focus_main_window();
  // Up from 0: the second set_connect_hooks replaced the first set whole, so own_focus no longer
  // gets the call.
  EXPECT_EQ(lent_focus, 1);
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
