/*
 * Checks code_challenge against a known pair, and random_verifier for length, alphabet and 64
 * results without a repeat.
 */
#include "src/accounts/oauth/pkce.h"

#include <set>

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::oauth {
namespace {

TEST(Pkce, Rfc7636AppendixBVectorHolds) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreFresh43CharacterBase64UrlTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto v = random_verifier();
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->size(), 43u);
    for (char c : *v)
      ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
          << *v;
    // A SHA-256 digest has 32 bytes; 256 bits at 6 per character round up to 43 without padding.
    EXPECT_EQ(code_challenge(*v).size(), 43u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
