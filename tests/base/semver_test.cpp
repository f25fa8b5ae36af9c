/*
 * Parses version strings and checks the results by ordering, equality, printed form and error
 * text. Two kinds of sameness are kept apart: precedence ignores build metadata, while an exact
 * comparison sees it. Refused inputs must come back as an error that quotes the text.
 */
#include "platform/base/semver.h"

#include <gtest/gtest.h>

namespace qova::base {
namespace {

TEST(SemVer, PrecedenceChainOfSemVer2) {
  // Neighbours differ by one rule each: a longer pre-release list ranks higher, numbers rank below
  // words, beta.2 is below beta.11 because 2 < 11 as numbers, and a release outranks its own
  // candidates.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = SemVer::parse(chain[i]), b = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i] << " " << chain[i + 1];
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*b, *a);
  }
}

TEST(SemVer, BuildMetadataIgnoredInComparison) {
  auto a = SemVer::parse("1.2.3+build.1").value();
  auto b = SemVer::parse("1.2.3+exp.sha.5114f85").value();
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.identical(b));
  EXPECT_EQ(a.to_string(), "1.2.3+build.1");
  auto c = SemVer::parse("1.0.0-rc.1+x-y.007").value();
  EXPECT_EQ(c.to_string(), "1.0.0-rc.1+x-y.007");
  // Only the first hyphen starts the pre-release; later ones belong to the identifiers, as x-y-z
  // shows below.
  EXPECT_EQ(c.pre_release, (std::vector<std::string>{"rc", "1"}));
  // Build identifiers may have leading zeros, so 007 stays text, while the pre-release in 1.2.3-01
  // is refused.
  EXPECT_EQ(c.build, (std::vector<std::string>{"x-y", "007"}));
  EXPECT_EQ(SemVer::parse("1.0.0-x-y-z.--").value().pre_release, (std::vector<std::string>{"x-y-z", "--"}));
  // The largest unsigned 64-bit value still fits; one more is among the refusals.
  EXPECT_EQ(SemVer::parse("18446744073709551615.0.0").value().major, 18446744073709551615ull);
}

TEST(SemVer, Refusals) {
  for (const char* bad : {"",          "1",      "1.2",    "1.2.3.4",  "01.2.3",     "1.02.3",
                          "1.2.03",    "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b",
                          "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.3 ",   "a.b.c",      "18446744073709551616.0.0",
                          "-1.2.3",    "1.2.-3"}) {
    auto r = SemVer::parse(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_NE(r.error().message.find("is not a semantic version"), std::string::npos);
    }
  }
  // With true as second argument a leading v is accepted, and it does not return in the printed
  // form.
  EXPECT_EQ(SemVer::parse("v1.2.3", true).value().to_string(), "1.2.3");
  EXPECT_EQ(SemVer::parse("01.2.3").error().message,
            "\"01.2.3\" is not a semantic version: a version number must not have leading zeros");
}

}  // namespace
}  // namespace qova::base
