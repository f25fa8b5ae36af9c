/*
 * Changes the running process's own arguments through a callback and reads them back: a
 * same-length mask must show, a change of length must fail without effect, and the saved copy then
 * restores the first state.
 */
#include "platform/base/process_args.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qova::base {
namespace {

// The test process's own arguments are edited where the system shows them,
// then given back.
TEST(OwnArguments, AnEditShowsWhereTheSystemShowsTheArgumentsAndKeepsTheirLengths) {
  // The copy is both the yardstick for the checks and the source of the final restore.
  const auto before = own_command_line();
  ASSERT_FALSE(before.empty());
  auto masked = edit_own_arguments([](std::size_t index, std::string& argument) {
    if (index == 0) std::fill(argument.begin(), argument.end(), '*');
  });
  ASSERT_TRUE(masked) << masked.error().message;
  auto shown = own_command_line();
  ASSERT_EQ(shown.size(), before.size());
  EXPECT_EQ(shown[0], std::string(before[0].size(), '*'));
  EXPECT_TRUE(std::equal(shown.begin() + 1, shown.end(), before.begin() + 1)) << "the others are left as they were";

  // Growing and shrinking by one byte are refused alike; a five-byte argument would become six
  // bytes, then four.
  for (auto change : {+1, -1}) {
    auto resized = edit_own_arguments([&](std::size_t index, std::string& argument) {
      if (index == 0) argument.resize(argument.size() + change, 'x');
    });
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().message,
              "An argument of the process cannot change its length where the system shows it.");
    EXPECT_EQ(own_command_line(), shown) << "a failed edit changes nothing";
  }

  // The restore passes the length rule because the mask kept index 0 at its original size.
  ASSERT_TRUE(edit_own_arguments([&](std::size_t index, std::string& argument) { argument = before[index]; }));
  EXPECT_EQ(own_command_line(), before);
}

}  // namespace
}  // namespace qova::base
