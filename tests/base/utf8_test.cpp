#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include "platform/base/json.h"

namespace qova::base {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string reps(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R;
  return s;
}

TEST(Utf8, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xC0\xAF", reps(2)},                // C0 never starts a sequence
      {"\xE0\x80", reps(2)},                // E0 needs A0..BF next
      {"\xED\xA0\x80", reps(3)},            // surrogate: ED then A0 is refused
      {"\xE2\x82", reps(1)},                // truncated valid prefix
      {"a\xE2\x82z", "a" + reps(1) + "z"},  // ... also mid-text
      {"\xF0\x9F\x98", reps(1)},            // truncated 4-byte prefix
      {"\xF4\x90\x80\x80", reps(4)},        // above U+10FFFF
      {"\xF5", reps(1)},
      {"\x80\x80", reps(2)},  // lone continuations
      {"\xFF\xFE", reps(2)},
      // The Unicode standard's table 3-8 example.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + reps(1) + reps(1) + reps(1) + "b" + reps(1) + "c" + reps(2) + "d"},
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},  // valid text unchanged
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    // The JSON writer's replacement agrees with ours.
    EXPECT_EQ(dump(ordered_json(c.in)), dump(ordered_json(c.out))) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
  EXPECT_TRUE(is_valid_utf8("\xED\x9F\xBF"));       // U+D7FF
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xF0\x8F\xBF\xBF"));  // overlong
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
}

TEST(Utf8, UnicodeLowerCase) {
  EXPECT_EQ(to_lower_unicode("HeLLo"), "hello");
  EXPECT_EQ(to_lower_unicode("ÀÉÎÕÜ"), "àéîõü");
  EXPECT_EQ(to_lower_unicode("ΟΔΟΣ"), "οδος");    // final sigma
  EXPECT_EQ(to_lower_unicode("İ"), "i\xCC\x87");  // I with dot: i + combining dot
  EXPECT_EQ(to_lower_unicode("ДОБРЫЙ"), "добрый");
  EXPECT_EQ(to_lower_unicode("A\xC0Z"), "a" + reps(1) + "z");
  EXPECT_EQ(to_lower_unicode(""), "");
  EXPECT_EQ(fold_case_unicode("Straße"), fold_case_unicode("STRASSE"));
}

}  // namespace
}  // namespace qova::base
