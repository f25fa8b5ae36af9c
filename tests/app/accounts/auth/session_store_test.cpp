/*
 * Checks how a native session and the older API key are kept in a keychain, first in an in-memory
 * one and then in the system's Secret Service. Tests save or plant a record, read it back through
 * the store's functions and look at the raw secret to see what was really written. Session reads
 * and saves report failures as text, while clears and legacy key reads stay silent. Passing a
 * message to fail() breaks one keychain operation, and passing nullopt lifts that again.
 */
#include "src/accounts/auth/session_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/os/keychain_memory.h"

namespace qova_desktop_app_lib::auth {
namespace {

using qova::os::MemoryKeychain;
using Op = MemoryKeychain::Op;

// The ID token is a marker text that can be searched for in the raw secret. Its fingerprint is set
// as well, since that is stored and must survive the round trip.
NativeSession session() {
  NativeSession s;
  s.refresh_token = "rt-1";
  s.id_token = "never-written";
  s.id_token_fingerprint = id_token_fingerprint("never-written");
  s.expires_at = 1'800'003'600;
  s.firebase_api_key = "fb-web-key";
  s.uid = "user-1";
  return s;
}

TEST(SessionStore, SaveThenReadGivesTheSessionWithoutItsIdToken) {
  auto kc = std::make_shared<MemoryKeychain>();
  EXPECT_FALSE(read_native_session(*kc).value().has_value());  // no item: no session, no error
  ASSERT_TRUE(save_native_session(*kc, session()));
  auto back = read_native_session(*kc).value().value();
  auto expected = session();
  expected.id_token.clear();
  EXPECT_EQ(back, expected);
  // Comparing the values can't tell whether the token was written and then dropped on reading, so
  // the raw secret is searched too.
  EXPECT_EQ(kc->peek(kKeychainService, kSessionAccount)->find("never-written"), std::string::npos);

  auto replaced = session();
  replaced.refresh_token = "rt-2";
  ASSERT_TRUE(save_native_session(*kc, replaced));
  EXPECT_EQ(read_native_session(*kc).value()->refresh_token, "rt-2");

  clear_native_session(*kc);
  EXPECT_FALSE(read_native_session(*kc).value().has_value());
  clear_native_session(*kc);  // a missing item is ignored
}

TEST(SessionStore, KeychainFailuresCarryThePlatformText) {
  struct Case {
    Op op;
    bool reading;
    std::string expected;
  };
  const Case cases[] = {
      {Op::Open, true, "Keychain init failed: no bus"},
      {Op::Read, true, "Keychain read failed: no bus"},
      {Op::Open, false, "Keychain init failed: no bus"},
      {Op::Write, false, "Keychain write failed: no bus"},
  };
  for (const auto& c : cases) {
    auto kc = std::make_shared<MemoryKeychain>();
    // A good record is saved before the failure is set, so the last check in the loop can tell
    // that a failed read or write left it in place.
    ASSERT_TRUE(save_native_session(*kc, session()));
    kc->fail(c.op, "no bus");
    if (c.reading) {
      auto r = read_native_session(*kc);
      ASSERT_FALSE(r);
      EXPECT_EQ(session_error_kind(r.error()), SessionErrorKind::Other);
      EXPECT_EQ(r.error().message, c.expected);
    } else {
      auto w = save_native_session(*kc, session());
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message, c.expected);
    }
    EXPECT_TRUE(kc->peek(kKeychainService, kSessionAccount).has_value());  // nothing deleted
  }

  auto kc = std::make_shared<MemoryKeychain>();
  // The byte 0xFE never occurs in UTF-8, so the encoding is what stops this read.
  kc->plant(kKeychainService, kSessionAccount, std::string("{\"version\":1\xFE}"));
  auto r = read_native_session(*kc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Keychain read failed: the stored secret is not valid UTF-8");

  auto bad = session();
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it. The save fails while building the
  // record, with its own message rather than a keychain one.
  bad.refresh_token = "\xC3";
  auto w = save_native_session(*kc, bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Session serialization failed: the refresh token is not valid UTF-8");
}

TEST(SessionStore, LegacyKeyIsOnlyReadAndDeletedAndFailuresAreSilent) {
  auto kc = std::make_shared<MemoryKeychain>();
  EXPECT_FALSE(read_legacy_api_key(*kc));
  kc->plant(kKeychainService, kLegacyApiKeyAccount, "");
  EXPECT_FALSE(read_legacy_api_key(*kc));  // empty secret: no key
  kc->plant(kKeychainService, kLegacyApiKeyAccount, "qova_legacy_123");
  EXPECT_EQ(read_legacy_api_key(*kc), "qova_legacy_123");
  // The key is still stored, yet a failed read gives the same answer as a missing key.
  kc->fail(Op::Read, "locked");
  EXPECT_FALSE(read_legacy_api_key(*kc));
  kc->fail(Op::Remove, "locked");
  clear_legacy_api_key(*kc);
  EXPECT_TRUE(kc->peek(kKeychainService, kLegacyApiKeyAccount));
  kc->fail(Op::Remove, std::nullopt);
  clear_legacy_api_key(*kc);
  EXPECT_FALSE(kc->peek(kKeychainService, kLegacyApiKeyAccount));
  clear_legacy_api_key(*kc);
  kc->fail(Op::Open, "no bus");
  clear_legacy_api_key(*kc);
  clear_native_session(*kc);
  EXPECT_FALSE(read_legacy_api_key(*kc));
}

// Returns what the command prints to standard output. A command that can't be started and one that
// prints nothing both give an empty string, and the exit status is dropped.
std::string run(const char* command) {
  std::string out;
  FILE* p = ::popen(command, "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Against the real Secret Service. This writes the application's own item,
// so it runs only inside scripts/with-services (a private keyring).
TEST(SessionStoreSecretService, SecretToolSeesExactlyTheCompactRecord) {
  // Both checks come before the keychain is opened, since the steps after them write and delete
  // real items.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: run under scripts/with-services.";
  if (!std::getenv("QOVA_SERVICES_DIR"))
    GTEST_SKIP() << "Not inside scripts/with-services: the real session item is left alone.";
  auto kc = qova::os::system_keychain();
  auto s = session();
  ASSERT_TRUE(save_native_session(*kc, s));
  // The match is exact, so field order, spacing and the absence of the ID token are all part of
  // the stored format.
  EXPECT_EQ(run("secret-tool lookup service ai.tessiro.desktop account firebase_session_v1"),
            R"({"version":1,"refresh_token":"rt-1","id_token_fingerprint":")" + s.id_token_fingerprint +
                R"(","expires_at":1800003600,"firebase_api_key":"fb-web-key","uid":"user-1"})");
  auto back = read_native_session(*kc).value().value();
  EXPECT_EQ(back.refresh_token, "rt-1");
  EXPECT_TRUE(back.id_token.empty());

  // printf adds no newline, so the secret is exactly the eight bytes of legacy-k.
  ASSERT_EQ(std::system("printf 'legacy-k' | secret-tool store --label=old service ai.tessiro.desktop account api_key"),
            0);
  EXPECT_EQ(read_legacy_api_key(*kc), "legacy-k");
  clear_legacy_api_key(*kc);
  clear_native_session(*kc);
  EXPECT_FALSE(read_legacy_api_key(*kc));
  EXPECT_FALSE(read_native_session(*kc).value().has_value());
  EXPECT_EQ(run("secret-tool lookup service ai.tessiro.desktop account firebase_session_v1"), "");
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
