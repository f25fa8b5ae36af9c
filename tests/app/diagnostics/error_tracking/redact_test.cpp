#include "src/diagnostics/error_tracking/redact.h"

#include <gtest/gtest.h>

namespace et = qova_desktop_app_lib::error_tracking;

struct RedactCase {
  const char* input;
  const char* expected;
};

TEST(Redact, ReplacesKeysTokensAddressesAndJwts) {
  const RedactCase cases[] = {
      {"nothing to hide here", "nothing to hide here"},
      {"", ""},
      // Product API keys: 16 letters or digits is the shortest key.
      {"key api_ABCDEFGHIJKLMNOP end", "key [redacted] end"},
      {"key api_ABCDEFGHIJKLMNO end", "key api_ABCDEFGHIJKLMNO end"},
      {"api_0123456789abcdefXYZ_rest", "[redacted]_rest"},
      // Bearer tokens, the word in any case; a header keeps its name.
      {"Authorization: Bearer abc.DEF-123_x", "Authorization: [redacted]"},
      {"authorization: BEARER\ttok", "authorization: [redacted]"},
      {"bEaReR   t0k3n and more", "[redacted] and more"},
      {"bearer", "bearer"},
      // E-mail addresses.
      {"mail ada.lovelace+x@example.co.uk today", "mail [redacted] today"},
      {"user@localhost stays", "user@localhost stays"},
      {"user@host.c stays", "user@host.c stays"},
      // All three, each by one marker.
      {"k=api_AAAAAAAAAAAAAAAA h=Bearer zzz m=a@b.io", "k=[redacted] h=[redacted] m=[redacted]"},
      // A bare JWT ID token.
      {"token eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl end", "token [redacted] end"},
      {"id=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1In0.", "id=[redacted]"},
      {"Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2ln", "[redacted]"},
      {"eyJonly.one", "eyJonly.one"},
      {"version 1.2.3 of eyJ", "version 1.2.3 of eyJ"},
  };
  for (const auto& c : cases) EXPECT_EQ(et::redact(c.input), c.expected) << c.input;
}

TEST(Redact, IsStableOnItsOwnOutput) {
  const std::string once = et::redact("Bearer abc a@b.io api_AAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(et::redact(once), once);
}
