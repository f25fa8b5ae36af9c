/*
 * Checks both base64 alphabets in both directions, with padding required, forbidden or optional.
 * Encoding is compared with known texts and then undone by decoding. Decoding is strict: a text
 * that is not the exact encoding of some bytes is refused with a message naming the fault.
 */
#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace qova::base {
namespace {

// The lengths 0 to 6 meet every remainder modulo 3 twice or more. One byte left over gives two
// characters and "==", two give three characters and "=", and none gives no padding.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.padded);
    EXPECT_EQ(base64_encode(c.in, Padding::None), c.unpadded);
    EXPECT_EQ(base64_decode(c.padded).value(), c.in);
    EXPECT_EQ(base64_decode(c.unpadded, Padding::None).value(), c.in);
    EXPECT_EQ(base64_decode(c.unpadded, Padding::Optional).value(), c.in);
    EXPECT_EQ(base64_decode(c.padded, Padding::Optional).value(), c.in);
  }
}

TEST(Base64, UrlAlphabet) {
  // The 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
  // alphabets: "+/" in one and "-_" in the other.
  std::string bytes("\xFB\xFF\xBF", 3);
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  // The URL form leaves the padding out unless asked for it, unlike base64_encode.
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("f", Padding::Required), "Zg==");
  EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
  EXPECT_FALSE(base64url_decode("+/+/"));
  EXPECT_FALSE(base64_decode("-_-_"));
}

// Positions in the messages count from 1. In "Zh==" the 'h' is 33, binary 100001, but one byte
// uses just its top two bits, so the final 1 would be lost. Accepting it would give the byte "f" a
// second spelling beside "Zg==".
TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    Padding padding;
    const char* message;
  };
  const Case cases[] = {
      {"Zm9v!", Padding::Optional, "the base64 text has the character '!' at position 5, which is not in its alphabet"},
      {"Zm 9v", Padding::Optional,
       "the base64 text has the character byte 0x20 at position 3, which is not in its alphabet"},
      {"Zg", Padding::Required, "the base64 text is missing its '=' padding"},
      {"Zg==", Padding::None, "the base64 text has '=' padding, which is not allowed here"},
      {"Zg=", Padding::Required, "the base64 text has wrong padding: 1 '=' where 2 belong"},
      {"Zm8==", Padding::Required, "the base64 text has wrong padding: 2 '=' where 1 belong"},
      {"Zm9v=", Padding::Optional, "the base64 text has wrong padding: 1 '=' where 0 belong"},
      {"Z===", Padding::Required, "the base64 text ends with more than two '=' characters"},
      {"Z", Padding::None, "the base64 text has a length that no byte sequence encodes"},
      {"Zh==", Padding::Required,
       "the base64 text has non-zero unused bits in its last character, so it is not canonical"},
      {"Zm9=", Padding::Required,
       "the base64 text has non-zero unused bits in its last character, so it is not canonical"},
      {"Zg==Zg==", Padding::Required, "the base64 text has '=' before its end (position 3)"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.padding);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(Base64, AllBytesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so successive lengths 0, 37, 74 and so on go through
  // the three padding cases in turn.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
    EXPECT_EQ(base64url_decode(base64url_encode(part)).value(), part);
  }
}

}  // namespace
}  // namespace qova::base
