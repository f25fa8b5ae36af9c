// The browser bridge's rows in the program's command table, reached from
// any window through the real dispatcher.
#include <gtest/gtest.h>

#include "shell/harness.h"
#include "src/browser_bridge/browser/bridge_state.h"

namespace qova_desktop_app_lib::testing {
namespace {

using commands::Json;

TEST(BrowserCommands, PauseAndVaultRowsAnswerThroughTheDispatcher) {
  Harness h;
  // Without the module's state a row fails with a sentence; it makes up none.
  auto none = h.call("main", "device_paused");
  ASSERT_TRUE(none->done);
  EXPECT_FALSE(none->ok);
  EXPECT_NE(none->error.find("state"), std::string::npos) << none->error;

  h.states->manage(std::make_shared<browser::BridgeState>());  // as the module's start-up step does
  auto blank = h.call("launcher", "browser_vault_save",
                      {{"name", "  "}, {"url", "https://x.test"}, {"username", "u"}, {"password", "p"}});
  ASSERT_TRUE(blank->done);
  EXPECT_FALSE(blank->ok);
  EXPECT_EQ(blank->error, "A profile name is required.");

  EXPECT_TRUE(h.call("main", "device_pause")->ok);
  EXPECT_EQ(h.call("main", "device_paused")->value, Json(true));
  auto start = h.call("main", "browser_bridge_start", {{"agentId", "a"}, {"apiKey", "k"}, {"dev", false}});
  EXPECT_EQ(start->error, "Device control is paused. Resume it to start the browser.");
  EXPECT_EQ(h.call("main", "browser_bridge_refresh")->value, Json(false));
  EXPECT_TRUE(h.call("main", "device_resume")->ok);
  EXPECT_EQ(h.call("main", "device_paused")->value, Json(false));
  EXPECT_EQ(h.call("main", "browser_bridge_status")->value, Json(false));
}

}  // namespace
}  // namespace qova_desktop_app_lib::testing
