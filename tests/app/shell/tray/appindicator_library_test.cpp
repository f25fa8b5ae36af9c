/*
 * Hands the library's function table and its name to a shared check that every function in it is
 * bound.
 */
#include "src/shell/tray/appindicator_library.h"

#include <gtest/gtest.h>

#include "support/library_table.h"

namespace qova_desktop_app_lib::tray::appindicator {
namespace {

TEST(AppIndicatorLibrary, TheInstalledLibraryFillsEveryMember) {
  qova::test::expect_every_function_bound<Api>(api, kLibrary);
}

}  // namespace
}  // namespace qova_desktop_app_lib::tray::appindicator
