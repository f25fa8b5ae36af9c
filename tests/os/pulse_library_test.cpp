// The table of libpulse's functions against the installed library: a
// misspelt name or a member left without its binding would only show when
// the audio code first runs.
#include "platform/os/pulse_library.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

namespace qova::os::pulse {
namespace {

TEST(PulseLibrary, TheInstalledLibraryFillsEveryMember) {
  const Api* table = api();
  ASSERT_NE(table, nullptr) << "libpulse.so.0 is missing or lacks a function the table names";
  // The table holds nothing but function pointers.
  static_assert(sizeof(Api) % sizeof(void (*)()) == 0);
  std::array<void (*)(), sizeof(Api) / sizeof(void (*)())> slots;
  std::memcpy(slots.data(), table, sizeof(Api));
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_NE(slots[i], nullptr) << "member " << i;
  EXPECT_EQ(api(), table);
}

}  // namespace
}  // namespace qova::os::pulse
