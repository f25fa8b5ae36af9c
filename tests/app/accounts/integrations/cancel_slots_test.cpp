/*
 * Covers the cancel slots that link a waiting connect to a later cancel by attempt id. Registering
 * yields a pair: the first part owns the entry and removes it when destroyed, the second is the
 * signal that completes on a cancel or when the entry goes. Entries are shared by the tests of one
 * process, so counts are compared with the one a test started from.
 */
#include <gtest/gtest.h>

#include "src/commands/commands.h"
#include "src/accounts/integrations/cancel_slots.h"
#include "src/accounts/integrations/commands.h"

namespace qova_desktop_app_lib::integrations::test {
namespace {

TEST(IntegrationCancelSlots, CancelAnswersWhetherAWaitStillListened) {
  const auto before = cancel_slots::registered_count();
  EXPECT_FALSE(cancel_connect("never-registered"));

  auto reg = register_cancel(std::string("slot-a"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(cancel_slots::registered_count(), before + 1);
  EXPECT_FALSE(reg->second.completed());
  EXPECT_TRUE(cancel_connect("slot-a"));
  EXPECT_TRUE(reg->second.completed());
  EXPECT_FALSE(cancel_connect("slot-a"));  // the entry is gone
  EXPECT_EQ(cancel_slots::registered_count(), before);

  // The receiver gone (the wait has ended): the entry is removed, false.
  auto late = register_cancel(std::string("slot-b"));
  ASSERT_TRUE(late);
  { auto gone = std::move(late->second); }
  // The slot itself is still held in late->first, so the entry was there to find; false says that
  // nobody was left to hear it.
  EXPECT_FALSE(cancel_connect("slot-b"));
  EXPECT_EQ(cancel_slots::registered_count(), before);
}

TEST(IntegrationCancelSlots, AbsentIdRegistersNothingAndTheEmptyIdIsAnId) {
  const auto before = cancel_slots::registered_count();
  // No id means an attempt that cannot be cancelled, which is different from the empty string
  // below.
  EXPECT_FALSE(register_cancel(std::nullopt));
  EXPECT_EQ(cancel_slots::registered_count(), before);

  auto empty = register_cancel(std::string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(cancel_slots::registered_count(), before + 1);
  EXPECT_TRUE(cancel_connect(""));
  EXPECT_TRUE(empty->second.completed());
}

TEST(IntegrationCancelSlots, DroppingTheSlotRemovesWhateverIsUnderItsId) {
  const auto before = cancel_slots::registered_count();
  {
    // Leaving the block destroys both halves, and the entry goes with the slot, without any
    // cancel.
    auto reg = register_cancel(std::string("slot-c"));
    ASSERT_TRUE(reg);
    EXPECT_EQ(cancel_slots::registered_count(), before + 1);
  }
  EXPECT_EQ(cancel_slots::registered_count(), before);
  EXPECT_FALSE(cancel_connect("slot-c"));

  // Two attempts under one id: the second registration closes the first
  // one's signal; the first one's end then removes the second one's entry,
  // which closes that signal too.
  auto first = register_cancel(std::string("shared"));
  ASSERT_TRUE(first);
  auto second = register_cancel(std::string("shared"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->second.completed());
  EXPECT_FALSE(second->second.completed());
  // One id holds one entry, so two registrations raise the count by one.
  EXPECT_EQ(cancel_slots::registered_count(), before + 1);
  { auto slot = std::move(first->first); }
  EXPECT_TRUE(second->second.completed());
  EXPECT_EQ(cancel_slots::registered_count(), before);
  EXPECT_FALSE(cancel_connect("shared"));
}

TEST(IntegrationCancelSlots, CancelCommandDecodesItsArgument) {
  commands::Table table;
  register_commands(table);
  const auto* cancel = table.find("unifiedto_cancel_connect");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->runs, commands::Runs::Sync);
  ASSERT_NE(table.find("unifiedto_connect"), nullptr);
  EXPECT_EQ(table.find("unifiedto_connect")->runs, commands::Runs::Async);

  // The held registration stands for a connect in its wait; dropping it would remove the entry and
  // turn the first answer into false.
  auto reg = register_cancel(std::string("cmd-1"));
  auto yes = cancel->body(commands::Call("unifiedto_cancel_connect", commands::Json{{"attemptId", "cmd-1"}}, "main"));
  ASSERT_TRUE(yes);
  EXPECT_EQ(std::get<commands::Json>(yes->value), commands::Json(true));
  auto no = cancel->body(commands::Call("unifiedto_cancel_connect", commands::Json{{"attemptId", "cmd-1"}}, "main"));
  EXPECT_EQ(std::get<commands::Json>(no->value), commands::Json(false));
  auto missing = cancel->body(commands::Call("unifiedto_cancel_connect", commands::Json::object(), "main"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `attemptId` for command `unifiedto_cancel_connect`: command unifiedto_cancel_connect missing "
            "required key attemptId");
}

}  // namespace
}  // namespace qova_desktop_app_lib::integrations::test
