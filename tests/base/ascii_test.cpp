/*
 * Feeds literal strings to the ASCII helpers and compares the results. Case folding must leave
 * bytes outside the ASCII letters as they are, and the number parser must take the whole text or
 * give nothing.
 */
#include <gtest/gtest.h>

#include "platform/base/ascii.h"

namespace {

using qova::base::parse_decimal_u64;

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(qova::base::ascii_lower("Content-LENGTH \xC3\x89t\xC3\xA9"), "content-length \xC3\x89t\xC3\xA9");
  EXPECT_TRUE(qova::base::iequals_ascii("X-Qova-Export-Offset", "x-qova-export-offset"));
  EXPECT_FALSE(qova::base::iequals_ascii("\xC3\x89", "\xC3\xA9"));  // not Unicode folding
  EXPECT_FALSE(qova::base::iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(qova::base::iequals_ascii("[", "{"));  // 0x5B and 0x7B differ by the case bit only
}

TEST(Ascii, DecimalNumbers) {
  struct Case {
    const char* text;
    bool plus;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", false, 0},
      {"1048576", false, 1048576},
      {"18446744073709551615", false, UINT64_MAX},
      {"18446744073709551616", false, std::nullopt},
      {"", false, std::nullopt},
      {"+5", false, std::nullopt},
      {"+5", true, 5},
      {"+", true, std::nullopt},
      {"-1", true, std::nullopt},
      {" 1", false, std::nullopt},
      {"1e3", false, std::nullopt},
  };
  // Overflow is refused, not wrapped: 18446744073709551615 still fits and one more gives nullopt.
  // A leading '+' counts only with the flag set, and digits must follow it.
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text, c.plus), c.value) << c.text;
  EXPECT_EQ(qova::base::hex_digit_value('f'), 15);
  EXPECT_EQ(qova::base::hex_digit_value('G'), -1);
}

}  // namespace
