/*
 * Exercises the two registries through which a cancel request reaches a running sign-in or connect
 * attempt. Registering an id yields a pair: a slot that keeps the entry alive and a receiver that
 * completes when the attempt is cancelled or replaced. The registries keep their entries between
 * calls, so the tests use distinct ids and compare counts with a starting value instead of zero.
 * The two differ on purpose in these tests: they treat an empty id differently, and they differ in
 * what a released slot removes.
 */
#include "src/accounts/oauth/cancel_registry.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::oauth {
namespace {

TEST(SignInCancels, AbsentOrEmptyIdRegistersNothing) {
  const auto before = sign_in_cancels().registered_count();
  // An empty id counts as no id here, unlike in the connect registry, so the matching cancel below
  // finds nothing.
  EXPECT_FALSE(sign_in_cancels().register_attempt(std::nullopt));
  EXPECT_FALSE(sign_in_cancels().register_attempt(std::string()));
  EXPECT_EQ(sign_in_cancels().registered_count(), before);
  EXPECT_FALSE(sign_in_cancels().cancel(""));
}

TEST(SignInCancels, CancelAnswersWhetherAWaitWasStillListening) {
  EXPECT_FALSE(sign_in_cancels().cancel("slots-unknown"));

  auto listening = sign_in_cancels().register_attempt(std::string("slots-a"));
  ASSERT_TRUE(listening);
  // The receiver starts out pending. Only then does its completion after the cancel prove that the
  // cancel caused it.
  EXPECT_FALSE(listening->second.completed());
  EXPECT_TRUE(sign_in_cancels().cancel("slots-a"));
  EXPECT_TRUE(listening->second.completed());
  EXPECT_FALSE(sign_in_cancels().cancel("slots-a")) << "the entry is removed by the first cancel";

  // The wait has ended (its receiver is gone): the cancel finds the entry
  // but nobody listens, and the entry is removed all the same.
  auto moved_on = sign_in_cancels().register_attempt(std::string("slots-b"));
  ASSERT_TRUE(moved_on);
  { auto receiver = std::move(moved_on->second); }
  // The slot is still held in the pair, so the entry exists at this point. The answer is false
  // because the receiver has been destroyed.
  EXPECT_FALSE(sign_in_cancels().cancel("slots-b"));
  EXPECT_FALSE(sign_in_cancels().cancel("slots-b"));
}

TEST(SignInCancels, ReleasingTheSlotRemovesItsEntry) {
  const auto before = sign_in_cancels().registered_count();
  {
    auto r = sign_in_cancels().register_attempt(std::string("slots-c"));
    ASSERT_TRUE(r);
    // The count is taken while the pair is in scope. Leaving the block destroys the slot, and that
    // alone must bring the count back without any cancel.
    EXPECT_EQ(sign_in_cancels().registered_count(), before + 1);
  }
  EXPECT_EQ(sign_in_cancels().registered_count(), before);
  EXPECT_FALSE(sign_in_cancels().cancel("slots-c"));
}

TEST(SignInCancels, ANewerRegistrationCancelsTheOlderAttemptAndKeepsItsOwnEntry) {
  auto older = sign_in_cancels().register_attempt(std::string("slots-d"));
  ASSERT_TRUE(older);
  auto newer = sign_in_cancels().register_attempt(std::string("slots-d"));
  ASSERT_TRUE(newer);
  // A receiver completes when its sender is dropped as well as on a cancel, so completion does not
  // tell the two apart.
  EXPECT_TRUE(older->second.completed()) << "the older sender was discarded";
  EXPECT_FALSE(newer->second.completed());
  // The older attempt's release leaves the newer entry in place.
  { auto released = std::move(older->first); }
  // True shows that the older slot, although released under the same id, recognised that the entry
  // was no longer its own.
  EXPECT_TRUE(sign_in_cancels().cancel("slots-d"));
  EXPECT_TRUE(newer->second.completed());
}

TEST(ConnectCancels, CancelAnswersWhetherAWaitStillListened) {
  const auto before = connect_cancels().registered_count();
  EXPECT_FALSE(connect_cancels().cancel("never-registered"));

  auto reg = connect_cancels().register_attempt(std::string("slot-a"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(connect_cancels().registered_count(), before + 1);
  EXPECT_FALSE(reg->second.completed());
  EXPECT_TRUE(connect_cancels().cancel("slot-a"));
  EXPECT_TRUE(reg->second.completed());
  EXPECT_FALSE(connect_cancels().cancel("slot-a"));  // the entry is gone
  EXPECT_EQ(connect_cancels().registered_count(), before);

  // The receiver gone (the wait has ended): the entry is removed, false.
  auto late = connect_cancels().register_attempt(std::string("slot-b"));
  ASSERT_TRUE(late);
  { auto gone = std::move(late->second); }
  EXPECT_FALSE(connect_cancels().cancel("slot-b"));
  // The slot is still alive here, so the count can only have dropped through the cancel itself.
  EXPECT_EQ(connect_cancels().registered_count(), before);
}

TEST(ConnectCancels, AbsentIdRegistersNothingAndTheEmptyIdIsAnId) {
  const auto before = connect_cancels().registered_count();
  EXPECT_FALSE(connect_cancels().register_attempt(std::nullopt));
  EXPECT_EQ(connect_cancels().registered_count(), before);

  auto empty = connect_cancels().register_attempt(std::string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(connect_cancels().registered_count(), before + 1);
  // The empty string is an ordinary key in this registry and can be cancelled like any other. Only
  // a missing id is turned away.
  EXPECT_TRUE(connect_cancels().cancel(""));
  EXPECT_TRUE(empty->second.completed());
}

TEST(ConnectCancels, DroppingTheSlotRemovesWhateverIsUnderItsId) {
  const auto before = connect_cancels().registered_count();
  {
    auto reg = connect_cancels().register_attempt(std::string("slot-c"));
    ASSERT_TRUE(reg);
    EXPECT_EQ(connect_cancels().registered_count(), before + 1);
  }
  EXPECT_EQ(connect_cancels().registered_count(), before);
  EXPECT_FALSE(connect_cancels().cancel("slot-c"));

  // Two attempts under one id: the second registration closes the first
  // one's signal; the first one's end then removes the second one's entry,
  // which closes that signal too.
  auto first = connect_cancels().register_attempt(std::string("shared"));
  ASSERT_TRUE(first);
  auto second = connect_cancels().register_attempt(std::string("shared"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->second.completed());
  EXPECT_FALSE(second->second.completed());
  // One entry per id: the second registration replaced the first, so the count is up by one and
  // not by two.
  EXPECT_EQ(connect_cancels().registered_count(), before + 1);
  { auto slot = std::move(first->first); }
  // The slot removes by id without checking whose entry it is, so ending the first attempt also
  // ends the wait of the second. The sign-in registry keeps the newer entry in the same situation.
  EXPECT_TRUE(second->second.completed());
  EXPECT_EQ(connect_cancels().registered_count(), before);
  EXPECT_FALSE(connect_cancels().cancel("shared"));
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
