/*
 * Checks that friendly() replaces the caller's own sentence with a fixed one for status 429 and
 * for 500 to 599, and hands it back for the neighbours 428, 430, 499 and 600 as well as for 0,
 * 400, 401 and 403.
 */
#include "src/accounts/oauth/friendly.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::oauth {
namespace {

TEST(Friendly, StatusesWithTheirOwnSentence) {
  const std::string rate = "Too many attempts. Wait a minute and try again.";
  const std::string trouble = "Qova is having trouble right now. Try again in a moment.";
  const std::string own = "Sign-in failed. Try again.";
  const std::pair<std::uint16_t, std::string> cases[] = {
      {429, rate}, {500, trouble}, {503, trouble}, {599, trouble}, {499, own}, {600, own},
      {400, own},  {401, own},     {403, own},     {428, own},     {430, own}, {0, own},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(friendly(status, own), expected) << status;
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
