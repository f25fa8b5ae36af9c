#pragma once
// The comparator a release check hands to the updater.
//
//  - switch flag: offer, whatever the versions (a user who changes channel
//    gets that channel's release, also an older one);
//  - recovery flag: offer when the remote version differs from the running
//    one in any part, build metadata included;
//  - otherwise offer only a greater version: Semantic Versioning precedence,
//    then build metadata as the last tie-break (none below any; identifiers
//    one by one, digit-only ones by value with leading zeros ignored and, at
//    equal value, the shorter first, digit-only below others, others in
//    ASCII order, a longer equal list above a shorter one).
// A version that does not parse as a semantic version is never offered by
// order; under the recovery flag it is compared as text.
#include <compare>
#include <string_view>

#include "platform/base/semver.h"
#include "platform/shell/plugins/updater.h"

namespace qova_desktop_app_lib::release_channel {

// Full order of two versions: precedence, then build metadata.
std::strong_ordering release_order(const qova::base::SemVer& a, const qova::base::SemVer& b);

qova::shell::plugins::updater::Comparator compare_versions(bool switch_flag, bool recovery_flag);

}  // namespace qova_desktop_app_lib::release_channel
