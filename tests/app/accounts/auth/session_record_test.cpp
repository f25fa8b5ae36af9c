/*
 * Fixes the text form in which a session is kept in the keychain and the rules for reading it
 * back. Encoding drops the ID token and keeps its fingerprint, so a decoded session equals the
 * original except for that token. Validation refuses a session that lacks a required field, and
 * read_native_session turns any record it cannot accept into the Expired error while leaving the
 * text in place. The cases go from the single functions up to reading through an in-memory
 * keychain.
 */
#include "src/accounts/auth/session_record.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/os/keychain_memory.h"
#include "src/accounts/auth/session_store.h"

namespace qova_desktop_app_lib::auth {
namespace {

// Meets every validation rule, with a fingerprint that belongs to its token, so a test that spoils
// one field sees the effect of that field alone.
NativeSession sample() {
  NativeSession s;
  s.refresh_token = "rt-abc";
  s.id_token = "id.token.value";
  s.id_token_fingerprint = id_token_fingerprint("id.token.value");
  s.expires_at = 1'800'003'600;
  s.firebase_api_key = "fb-key";
  s.uid = "uid-1";
  return s;
}

TEST(IdTokenFingerprint, IsUnpaddedBase64UrlOfSha256) {
  // SHA-256("abc") = ba7816bf...15ad; base64url without padding.
  EXPECT_EQ(id_token_fingerprint("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(id_token_fingerprint(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  std::set<std::string> seen;
  // The tokens are near twins, differing in one letter or only in case, plus a long one to show
  // that the length of the input does not change that of the result.
  for (const std::string& token :
       std::vector<std::string>{"token-a", "token-b", "tokem-a", "Token-a", std::string(5000, 'x')}) {
    auto fp = id_token_fingerprint(token);
    // A SHA-256 hash has 256 bits and each base64 character carries six, so 43 characters are
    // needed; the one padding sign that would follow is left out.
    EXPECT_EQ(fp.size(), 43u);
    EXPECT_EQ(fp.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The second member is false when the set already holds the value, so two tokens sharing a
    // fingerprint would fail here.
    EXPECT_TRUE(seen.insert(fp).second) << token;
  }
}

TEST(ValidateStoredSession, EachRuleRefusesOnItsOwn) {
  EXPECT_TRUE(validate_stored_session(sample()));
  struct Case {
    const char* name;
    void (*mutate)(NativeSession&);
    bool valid;
  };
  // A token or a fingerprint is enough, and only the lack of both is refused. The expiry must be
  // positive but may lie in the past: an expired session is still valid as a record, since it can
  // be refreshed.
  const Case cases[] = {
      {"version 0", [](NativeSession& s) { s.version = 0; }, false},
      {"version 2", [](NativeSession& s) { s.version = 2; }, false},
      {"no refresh token", [](NativeSession& s) { s.refresh_token.clear(); }, false},
      {"no token and no fingerprint",
       [](NativeSession& s) {
         s.id_token.clear();
         s.id_token_fingerprint.clear();
       },
       false},
      {"fingerprint only", [](NativeSession& s) { s.id_token.clear(); }, true},
      {"token only", [](NativeSession& s) { s.id_token_fingerprint.clear(); }, true},
      {"no Firebase key", [](NativeSession& s) { s.firebase_api_key.clear(); }, false},
      {"no uid", [](NativeSession& s) { s.uid.clear(); }, false},
      {"expires_at 0", [](NativeSession& s) { s.expires_at = 0; }, false},
      {"expires_at negative", [](NativeSession& s) { s.expires_at = -1; }, false},
      {"expired long ago", [](NativeSession& s) { s.expires_at = 1; }, true},
  };
  for (const auto& c : cases) {
    // Each case spoils a new copy, so no change leaks into the next one.
    auto s = sample();
    c.mutate(s);
    auto r = validate_stored_session(s);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, "Stored desktop session is invalid") << c.name;
    } else {
      // Validation hands the session back unchanged; it fills in no missing token or fingerprint.
      EXPECT_EQ(*r, s) << c.name;
    }
  }
}

TEST(SessionRecord, WrittenFormIsCompactOrderedAndWithoutTheIdToken) {
  auto s = sample();
  // Blanks and quotes in the value show that it is escaped on writing and restored on reading.
  s.refresh_token = "r t \"q\"";
  auto text = encode_session_record(s).value();
  EXPECT_EQ(text, R"({"version":1,"refresh_token":"r t \"q\"","id_token_fingerprint":")" + s.id_token_fingerprint +
                      R"(","expires_at":1800003600,"firebase_api_key":"fb-key","uid":"uid-1"})");
  // The quotes are part of the search, because the bare name also occurs inside
  // id_token_fingerprint.
  EXPECT_EQ(text.find("\"id_token\""), std::string::npos);

  auto back = decode_session_record(text).value();
  NativeSession expected = s;
  expected.id_token.clear();
  EXPECT_EQ(back, expected);
}

TEST(SessionRecord, TextThatJsonCannotCarryIsNotWritten) {
  auto s = sample();
  // The byte FF never occurs in valid UTF-8. The encoder has to report it as an error that names
  // the field instead of writing a damaged record.
  s.uid = std::string("u\xFF", 2);
  auto text = encode_session_record(s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "the user id is not valid UTF-8");
}

// Reading through the store: the whole table of record texts against what
// read_native_session makes of them.
TEST(SessionRecord, ReadTable) {
  const std::string fp = id_token_fingerprint("t");
  // The fields that most cases have in common, without braces, version or token. Each case puts
  // its own beginning in front, so what it tests is the only thing out of order.
  const std::string base_fields = R"("refresh_token":"rt","expires_at":1800000000,"firebase_api_key":"k","uid":"u")";
  struct Case {
    const char* name;
    std::string text;
    bool readable;         // false: Expired
    std::string id_token;  // when readable
  };
  // The array form is positional and needs exactly seven entries: version, refresh token, ID
  // token, fingerprint, expiry, Firebase key and uid. The version must be the integer 1, so 1.0
  // and "1" are refused. An expiry of 9223372036854775808 is one more than a signed 64-bit number
  // can hold. A null token or fingerprint spoils the record even when the other is present, and a
  // repeated key is refused rather than letting the last value win. Unknown keys and surrounding
  // whitespace do no harm.
  const Case cases[] = {
      {"written form", R"({"version":1,"id_token_fingerprint":")" + fp + "\"," + base_fields + "}", true, ""},
      {"keys in another order",
       R"({"uid":"u","firebase_api_key":"k","expires_at":1800000000,"refresh_token":"rt","id_token_fingerprint":"f","version":1})",
       true, ""},
      {"unknown key skipped", R"({"version":1,"id_token_fingerprint":"f","extra":[1,{"a":null}],)" + base_fields + "}",
       true, ""},
      {"id_token without fingerprint", R"({"version":1,"id_token":"tok",)" + base_fields + "}", true, "tok"},
      {"whitespace around", " \n{\"version\":1,\"id_token_fingerprint\":\"f\"," + base_fields + "}\t\n", true, ""},
      {"array form", R"([1,"rt","tok","f",1800000000,"k","u"])", true, "tok"},
      {"no token and no fingerprint", R"({"version":1,)" + base_fields + "}", false, ""},
      {"both empty", R"({"version":1,"id_token":"","id_token_fingerprint":"",)" + base_fields + "}", false, ""},
      {"version 2", R"({"version":2,"id_token_fingerprint":"f",)" + base_fields + "}", false, ""},
      {"version 256", R"({"version":256,"id_token_fingerprint":"f",)" + base_fields + "}", false, ""},
      {"version -1", R"({"version":-1,"id_token_fingerprint":"f",)" + base_fields + "}", false, ""},
      {"version 1.0", R"({"version":1.0,"id_token_fingerprint":"f",)" + base_fields + "}", false, ""},
      {"version as string", R"({"version":"1","id_token_fingerprint":"f",)" + base_fields + "}", false, ""},
      {"expires_at 0",
       R"({"version":1,"id_token_fingerprint":"f","refresh_token":"rt","expires_at":0,"firebase_api_key":"k","uid":"u"})",
       false, ""},
      {"expires_at negative",
       R"({"version":1,"id_token_fingerprint":"f","refresh_token":"rt","expires_at":-5,"firebase_api_key":"k","uid":"u"})",
       false, ""},
      {"expires_at beyond 64 bits",
       R"({"version":1,"id_token_fingerprint":"f","refresh_token":"rt","expires_at":9223372036854775808,"firebase_api_key":"k","uid":"u"})",
       false, ""},
      {"empty uid",
       R"({"version":1,"id_token_fingerprint":"f","refresh_token":"rt","expires_at":1800000000,"firebase_api_key":"k","uid":""})",
       false, ""},
      {"empty refresh token",
       R"({"version":1,"id_token_fingerprint":"f","refresh_token":"","expires_at":1800000000,"firebase_api_key":"k","uid":"u"})",
       false, ""},
      {"missing Firebase key",
       R"({"version":1,"id_token_fingerprint":"f","refresh_token":"rt","expires_at":1800000000,"uid":"u"})", false, ""},
      {"null fingerprint", R"({"version":1,"id_token_fingerprint":null,"id_token":"tok",)" + base_fields + "}", false,
       ""},
      {"null id_token", R"({"version":1,"id_token":null,"id_token_fingerprint":"f",)" + base_fields + "}", false, ""},
      {"duplicate key", R"({"version":1,"id_token_fingerprint":"f","uid":"other",)" + base_fields + "}", false, ""},
      {"trailing text", R"({"version":1,"id_token_fingerprint":"f",)" + base_fields + "}x", false, ""},
      {"two objects", R"({"version":1,"id_token_fingerprint":"f",)" + base_fields + "}{}", false, ""},
      {"empty secret", "", false, ""},
      {"not JSON", "firebase-session", false, ""},
      {"a JSON string", R"("{}")", false, ""},
      {"array of six", R"([1,"rt","tok","f",1800000000,"k"])", false, ""},
      {"array of eight", R"([1,"rt","tok","f",1800000000,"k","u","x"])", false, ""},
  };
  for (const auto& c : cases) {
    auto keychain = std::make_shared<qova::os::MemoryKeychain>();
    // Planting the text directly goes round the encoder, which could not produce most of these
    // records.
    keychain->plant(kKeychainService, kSessionAccount, c.text);
    auto r = read_native_session(*keychain);
    if (c.readable) {
      // There are two levels to check: the read must succeed, and it must have found a session. A
      // keychain without a record would pass the first and fail the second.
      ASSERT_TRUE(r && *r) << c.name << ": " << (r ? "no session" : r.error().message);
      EXPECT_EQ((*r)->id_token, c.id_token) << c.name;
      EXPECT_EQ((*r)->uid, "u") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // A record that is present but unusable, even an empty one, counts as expired and not as
      // being signed out.
      EXPECT_EQ(session_error_kind(r.error()), SessionErrorKind::Expired) << c.name;
      EXPECT_EQ(r.error().message, "Your session has expired. Sign in again.") << c.name;
      // The unreadable record stays as it was.
      EXPECT_EQ(keychain->peek(kKeychainService, kSessionAccount), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
