/*
 * Checks the registry through which a waiting OAuth sign-in can be cancelled by its id.
 * Registering gives an optional pair: the first part removes the entry when it is released, and
 * the second completes when the attempt is cancelled. The registry is reached through free
 * functions and shared by the tests, so they use different ids and compare counts with one taken
 * at the start.
 */
#include "src/accounts/auth/oauth_cancel_slots.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::auth {
namespace {

TEST(OAuthCancelSlots, AbsentOrEmptyIdRegistersNothing) {
  const auto before = oauth_cancel_slots::registered_count();
  EXPECT_FALSE(register_oauth_cancel(std::nullopt));
  EXPECT_FALSE(register_oauth_cancel(std::string()));
  EXPECT_EQ(oauth_cancel_slots::registered_count(), before);
  EXPECT_FALSE(cancel_oauth_sign_in(""));
}

TEST(OAuthCancelSlots, CancelAnswersWhetherAWaitWasStillListening) {
  EXPECT_FALSE(cancel_oauth_sign_in("slots-unknown"));

  auto listening = register_oauth_cancel(std::string("slots-a"));
  ASSERT_TRUE(listening);
  EXPECT_FALSE(listening->second.completed());
  EXPECT_TRUE(cancel_oauth_sign_in("slots-a"));
  EXPECT_TRUE(listening->second.completed());
  EXPECT_FALSE(cancel_oauth_sign_in("slots-a")) << "the entry is removed by the first cancel";

  // The wait has ended (its receiver is gone): the cancel finds the entry
  // but nobody listens, and the entry is removed all the same.
  auto moved_on = register_oauth_cancel(std::string("slots-b"));
  ASSERT_TRUE(moved_on);
  { auto receiver = std::move(moved_on->second); }
  EXPECT_FALSE(cancel_oauth_sign_in("slots-b"));
  EXPECT_FALSE(cancel_oauth_sign_in("slots-b"));
}

TEST(OAuthCancelSlots, ReleasingTheSlotRemovesItsEntry) {
  const auto before = oauth_cancel_slots::registered_count();
  {
    // The pair lives until the inner block closes, so the count is one higher inside and back at
    // its old value after it.
    auto r = register_oauth_cancel(std::string("slots-c"));
    ASSERT_TRUE(r);
    EXPECT_EQ(oauth_cancel_slots::registered_count(), before + 1);
  }
  EXPECT_EQ(oauth_cancel_slots::registered_count(), before);
  EXPECT_FALSE(cancel_oauth_sign_in("slots-c"));
}

TEST(OAuthCancelSlots, ANewerRegistrationCancelsTheOlderAttemptAndKeepsItsOwnEntry) {
  auto older = register_oauth_cancel(std::string("slots-d"));
  ASSERT_TRUE(older);
  // Reusing an id replaces the entry. The release of the older slot must then recognise that the
  // entry is no longer its own. If it removed by id alone, the last cancel would find nothing and
  // return false.
  auto newer = register_oauth_cancel(std::string("slots-d"));
  ASSERT_TRUE(newer);
  EXPECT_TRUE(older->second.completed()) << "the older sender was discarded";
  EXPECT_FALSE(newer->second.completed());
  // The older attempt's release leaves the newer entry in place.
  { auto released = std::move(older->first); }
  EXPECT_TRUE(cancel_oauth_sign_in("slots-d"));
  EXPECT_TRUE(newer->second.completed());
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
