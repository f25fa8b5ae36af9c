// The comparator handed to the updater.
#include <gtest/gtest.h>

#include "src/releases/release_channel/versions.h"

namespace qova_desktop_app_lib::release_channel {
namespace {

bool offered(bool switch_flag, bool recovery, const char* running, const char* remote) {
  qova::shell::plugins::updater::RemoteRelease r;
  r.version = remote;
  return compare_versions(switch_flag, recovery)(running, r);
}

TEST(CompareVersions, SwitchRecoveryAndOrderDecideAnOffer) {
  struct Case {
    bool switch_flag, recovery;
    const char* running;
    const char* remote;
    bool offer;
  } cases[] = {
      {true, false, "1.5.0", "1.2.0", true},   // a channel switch takes an older release
      {true, false, "1.5.0", "1.5.0", true},   // the caller leaves out the running release itself
      {false, true, "1.2.0", "1.2.0", false},  // recovery to the same version: nothing
      {false, true, "1.2.0", "1.1.0", true},   // recovery goes back
      {false, true, "1.2.0", "1.3.0", true},
      {false, true, "1.2.0+a", "1.2.0+b", true},     // build metadata counts as a difference
      {false, false, "1.2.0", "1.2.0-rc.1", false},  // a pre-release is below its release
      {false, false, "1.2.0-rc.1", "1.2.0", true},
      {false, false, "1.2.0-rc.2", "1.2.0-rc.10", true},   // numeric identifiers by value
      {false, false, "1.2.0-rc.1", "1.2.0-rc.1.1", true},  // more identifiers rank higher
      {false, false, "1.2.0-1", "1.2.0-alpha", true},      // numeric below alphanumeric
      {false, false, "1.10.0", "1.9.0", false},
      {false, false, "1.2.0", "1.2.0", false},
      {false, false, "1.2.0", "1.2.0+x", true},  // no build metadata ranks below any
      {false, false, "1.2.0+x", "1.2.0", false},
      {false, false, "1.2.0+2", "1.2.0+10", true},  // digit-only build identifiers by value
      {false, false, "1.2.0+1", "1.2.0+01", true},  // equal value: the shorter one first
      {false, false, "1.2.0+01", "1.2.0+1", false},
      {false, false, "1.2.0+9", "1.2.0+a", true},    // digit-only below others
      {false, false, "1.2.0+b", "1.2.0+a", false},   // others by ASCII order
      {false, false, "1.2.0+a", "1.2.0+a.0", true},  // a longer equal list ranks higher
      {false, false, "1.2.0+a.b", "1.2.0+a.b", false},
      {false, false, "1.2.0", "not-a-version", false},
      {false, true, "1.2.0", "not-a-version", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offered(c.switch_flag, c.recovery, c.running, c.remote), c.offer)
        << c.running << " -> " << c.remote << " switch=" << c.switch_flag << " recovery=" << c.recovery;
}

}  // namespace
}  // namespace qova_desktop_app_lib::release_channel
