// The table of libayatana-appindicator3's functions against the installed
// library: a misspelt name or a member left without its binding would only
// show when the tray is first built.
#include "src/tray/appindicator_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace qova_desktop_app_lib::tray::appindicator {
namespace {

TEST(AppIndicatorLibrary, TheInstalledLibraryFillsEveryMember) {
  const Api* table = api();
  ASSERT_NE(table, nullptr) << kLibrary << " is missing or lacks a function the table names";
  // The table holds nothing but function pointers.
  static_assert(sizeof(Api) % sizeof(void (*)()) == 0);
  std::array<void (*)(), sizeof(Api) / sizeof(void (*)())> slots;
  std::memcpy(slots.data(), table, sizeof(Api));
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_NE(slots[i], nullptr) << "member " << i;
  EXPECT_EQ(api(), table);
}

}  // namespace
}  // namespace qova_desktop_app_lib::tray::appindicator
