/*
 * Passes the Pulse function table to the shared binding checker, together with the library name
 * libpulse.so.0.
 */
#include "platform/os/pulse_library.h"

#include <gtest/gtest.h>

#include "support/library_table.h"

namespace qova::os::pulse {
namespace {

TEST(PulseLibrary, TheInstalledLibraryFillsEveryMember) {
  qova::test::expect_every_function_bound<Api>(api, "libpulse.so.0");
}

}  // namespace
}  // namespace qova::os::pulse
