#pragma once
// Semantic versions (SemVer 2.0.0).
//
// parse accepts exactly MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]: numeric
// parts without leading zeros and within uint64; pre-release identifiers
// non-empty [0-9A-Za-z-], numeric ones without leading zeros; build
// identifiers non-empty [0-9A-Za-z-]. A leading 'v' is refused unless
// allow_v_prefix is set (release feeds sometimes write "v1.2.3").
//
// Comparison follows SemVer precedence: major, minor, patch numerically; a
// version with a pre-release is lower than the same one without; pre-release
// identifiers compare left to right, numeric ones numerically and below
// alphanumeric ones, which compare in ASCII order; a shorter list of equal
// identifiers is lower. Build metadata is ignored, so 1.0.0+a == 1.0.0+b
// (operator== is precedence equality; use identical() for the full text).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qova::base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // identifiers, without the dots
  std::vector<std::string> build;

  static Result<SemVer> parse(std::string_view text, bool allow_v_prefix = false);
  std::string to_string() const;
  bool is_pre_release() const { return !pre_release.empty(); }
  bool identical(const SemVer& other) const;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace qova::base
