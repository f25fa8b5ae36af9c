/*
 * Checks hashing against fixed digests, and identifiers and random hex by their form and by sets
 * that expose repeats. Hashing in pieces must equal hashing in one call, and a hasher must be
 * usable again once finished. Every accepted spelling of a UUID must lead to one value with one
 * canonical text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/sha256.h"
#include "platform/base/uuid.h"

namespace qova::base {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  std::string million(1'000'000, 'a');
  // The input is not a multiple of the piece size: 244 pieces of 4096 bytes leave 576, and substr
  // shortens the last piece to that. This exercises buffering across calls as well as the final
  // padding.
  for (std::size_t i = 0; i < million.size(); i += 4096) h.update(std::string_view(million).substr(i, 4096));
  EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() resets the hasher.
  h.update("ab");
  h.update("c");
  // Matches only if nothing of the million bytes remains in the state and the split after "ab" has
  // no effect.
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Uuid, FormsCompareEqual) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  auto first = Uuid::parse(forms[0]).value();
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f << ": " << u.error().message;
    EXPECT_EQ(*u, first) << f;
    EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  EXPECT_EQ(first.to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
}

TEST(Uuid, RefusesMalformed) {
  // Near misses of the accepted forms: one digit too few or too many, a hyphen one place early,
  // other separators, an unclosed brace, and surrounding spaces. Braces and the urn prefix are
  // accepted only around the hyphenated form, not around 32 bare digits.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                          "67e5504-410b1-426f-9247-bb680e5fe0c8", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "{67e5504410b1426f9247bb680e5fe0c8}", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                          " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
    auto r = Uuid::parse(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_NE(r.error().message.find("is not a UUID"), std::string::npos);
    }
  }
}

TEST(Uuid, V4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4u);
    // The mask keeps the top two bits, which must be 10, so this byte ranges from 0x80 to 0xBF.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);  // RFC variant
    std::string s = u.to_string();
    EXPECT_EQ(Uuid::parse(s).value(), u);
    seen.insert(s);
  }
  // The set drops duplicates, so a single repeated value would leave 999.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(Uuid::nil().is_nil());
}

TEST(RandomHex, GivesTwoLowerCaseHexDigitsPerByteAndNeverTheSameTwice) {
  std::set<std::string> seen;
  // Zero bytes must give an empty string, for which the digit search also finds nothing.
  for (std::size_t n : {0, 1, 16, 24}) {
    const std::string h = random_hex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    // One byte has just 256 values, so a repeat there would prove nothing; only the long results
    // are kept.
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(h).second);
    }
  }
  // This has the same length as the earlier 16-byte result, so here two draws could really be
  // equal.
  EXPECT_TRUE(seen.insert(random_hex(16)).second);
}

}  // namespace
}  // namespace qova::base
