/*
 * Registers an attempt in the shared cancel registry and cancels it through the command, which has
 * to read attemptId from its JSON, answer true for the live attempt and false once it is gone, and
 * fail when the key is missing.
 */
#include <gtest/gtest.h>

#include "src/accounts/integrations/commands.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::integrations::test {
namespace {

TEST(IntegrationCancelCommand, CancelCommandDecodesItsArgument) {
  commands::Table table;
  register_commands(table);
  const auto* cancel = table.find("unifiedto_cancel_connect");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->lane, commands::Lane::Main);
  ASSERT_NE(table.find("unifiedto_connect"), nullptr);
  EXPECT_EQ(table.find("unifiedto_connect")->lane, commands::Lane::Async);

  auto reg = oauth::connect_cancels().register_attempt(std::string("cmd-1"));
  auto yes = cancel->body(commands::Call("unifiedto_cancel_connect", commands::Json{{"attemptId", "cmd-1"}}, "main"));
  ASSERT_TRUE(yes);
  EXPECT_EQ(std::get<commands::Json>(yes->value), commands::Json(true));
  // The first cancel used up the registration, so the same id now gives a plain false and no
  // error.
  auto no = cancel->body(commands::Call("unifiedto_cancel_connect", commands::Json{{"attemptId", "cmd-1"}}, "main"));
  EXPECT_EQ(std::get<commands::Json>(no->value), commands::Json(false));
  // A missing key must not be read as the empty string, because the empty string can itself be an
  // attempt id.
  auto missing = cancel->body(commands::Call("unifiedto_cancel_connect", commands::Json::object(), "main"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `attemptId` for command `unifiedto_cancel_connect`: command unifiedto_cancel_connect missing "
            "required key attemptId");
}

}  // namespace
}  // namespace qova_desktop_app_lib::integrations::test
