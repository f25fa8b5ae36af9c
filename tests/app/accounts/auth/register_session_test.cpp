/*
 * Runs the auth_register_session command against fake Firebase, auth-host and keychain peers. The
 * command sends the current ID token to the auth host, exchanges the custom token it gets back at
 * Firebase, and puts the resulting session in the keychain and the cache. That swap happens only
 * if the new session belongs to the same user and carries the qovaSessionId claim. Trouble on the
 * network side is answered with null, just like success, so the tests tell the two apart by the
 * record, the cache and the request count. Keychain failures do come back as errors.
 */
#include "src/accounts/auth/register_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth_fixture.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using auth_test::kNow;
using qova::peers::CannedResponse;
using qova::peers::FirebasePeer;
using Op = qova::os::MemoryKeychain::Op;
using Json = nlohmann::ordered_json;
constexpr const char* kRegister = "/auth/sessions/register";

class RegisterSession : public auth_test::AuthCommandsFixture {
 protected:
  void SetUp() override {
    AuthCommandsFixture::SetUp();
    firebase_->add_refresh_token("rt-1", "user-1");
    // The record carries no ID token, so loading the session below has to refresh it through rt-1.
    store(stored_session());
    // Loaded (and refreshed) before the auth host starts registering, so
    // the session in use has no session claim yet.
    loaded_ = current_session().value();
    // Tokens the fake issues from here on carry the claim. Set before the load, it would make
    // loaded_ look registered and the command would send nothing.
    firebase_->set_extra_claims({{"qovaSessionId", "sess-1"}});
  }
  Json register_session() { return value("auth_register_session", Json{{"dev", false}}); }
  NativeSession loaded_;
};

TEST_F(RegisterSession, ReplacesTheStoredSessionWithTheRegisteredOne) {
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "user-1"}});
  // Registering swaps tokens but is no new sign-in, so the epoch must be the same afterwards.
  const auto epoch = state_->login_epoch();
  EXPECT_EQ(register_session(), Json(nullptr));

  auto sent = auth_host_->requests(kRegister);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("host"), "auth.qova.test");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + loaded_.id_token);
  EXPECT_EQ(sent[0].header("x-qova-client"), "desktop/0.88.17");
  EXPECT_EQ(sent[0].body_size, 0u);

  const std::string registered = firebase_->last_id_token();
  EXPECT_EQ(string_claim_from_id_token(registered, "qovaSessionId"), "sess-1");
  auto stored = read_native_session(*keychain_).value().value();
  EXPECT_EQ(stored.uid, "user-1");
  EXPECT_NE(stored.refresh_token, "rt-1");
  // The record holds only the token's fingerprint; the token itself is found in the cache alone.
  EXPECT_EQ(stored.id_token_fingerprint, id_token_fingerprint(registered));
  EXPECT_EQ(state_->cached()->id_token, registered);
  EXPECT_EQ(state_->login_epoch(), epoch);
  EXPECT_EQ(read_email(), "ada@example.com");
  EXPECT_EQ(read_owned_profile("user-1"), (Json{{"ownerUid", "user-1"}}));

  // Registered now: later calls send nothing.
  EXPECT_EQ(register_session(), Json(nullptr));
  EXPECT_EQ(auth_host_->count(kRegister), 1u);
}

TEST_F(RegisterSession, NetworkServerAndFirebaseFailuresAreSilent) {
  // Firebase accepts this token, so the case that uses it can fail only on the user comparison.
  firebase_->add_custom_token("ct-other-user", "user-2");
  const struct {
    const char* name;
    std::optional<CannedResponse> answer;  // none: the fake's own answer
    bool without_claim = false;
  } cases[] = {
      {"500", CannedResponse::status_only(500)},
      {"401", CannedResponse::status_only(401)},
      {"302", CannedResponse::redirect(302, "https://auth.qova.test/auth/sessions/register")},
      {"not json", CannedResponse::text(200, "token")},
      {"token not text", CannedResponse::json(200, R"({"token":5})")},
      {"no token", CannedResponse::json(200, R"({"signInToken":"x"})")},
      {"token Firebase refuses", CannedResponse::json(200, R"({"token":"unknown"})")},
      {"another user's session", CannedResponse::json(200, R"({"token":"ct-other-user"})")},
      {"a session without the claim", std::nullopt, true},
  };
  const auto before = record();
  for (const auto& c : cases) {
    if (c.answer) auth_host_->answer_next(kRegister, *c.answer);
    firebase_->set_extra_claims(c.without_claim ? Json::object() : Json{{"qovaSessionId", "sess-1"}});
    EXPECT_EQ(register_session(), Json(nullptr)) << c.name;
    // An unchanged record and cache also mean that the next case starts from the same unregistered
    // session and sends its own request.
    EXPECT_EQ(record(), before) << c.name;
    EXPECT_EQ(state_->cached(), loaded_) << c.name;
  }
  // Nine cases give nine requests: nothing is retried, and the 302, which points back at the same
  // path, is not followed.
  EXPECT_EQ(auth_host_->count(kRegister), std::size(cases));

  auth_host_unreachable();
  EXPECT_EQ(register_session(), Json(nullptr));
  endpoints_->auth_base = "http://auth.qova.test";  // the bearer never travels without TLS
  install();
  EXPECT_EQ(register_session(), Json(nullptr));
  EXPECT_EQ(auth_host_->count(kRegister), std::size(cases));
  EXPECT_EQ(record(), before);
}

TEST_F(RegisterSession, NothingIsSentWithoutAnUnregisteredSession) {
  auto registered = loaded_;
  // The claim is sess-0 rather than the fake's sess-1, and its presence is still enough to send
  // nothing.
  registered.id_token = FirebasePeer::make_id_token({{"sub", "user-1"}, {"qovaSessionId", "sess-0"}});
  state_->cache(registered);
  EXPECT_EQ(register_session(), Json(nullptr));

  // The record has to go along with the cache, or the next call would load the session from the
  // keychain again.
  keychain_->erase(kKeychainService, kSessionAccount);
  state_->cache(std::nullopt);
  EXPECT_EQ(register_session(), Json(nullptr));
  EXPECT_EQ(auth_host_->count(kRegister), 0u);
}

TEST_F(RegisterSession, ASignOutOrSignInDuringTheRequestWins) {
  firebase_->add_custom_token("ct-late", "user-1");
  const struct {
    const char* name;
    std::function<void()> meanwhile;
    bool stored_after;
  } cases[] = {
      {"sign-out",
       [&] {
         EXPECT_EQ(value("auth_sign_out", Json{{"uid", "user-1"}, {"dev", false}}), Json(nullptr));
       },
       false},
      {"another sign-in", [&] { store(stored_session("user-1", "rt-other")); }, true},
  };
  for (const auto& c : cases) {
    store(stored_session());
    state_->cache(loaded_);
    // Without this, wait_for_requests(1) would be met at once by the previous round's request.
    auth_hosts_->clear_requests();
    // The delay keeps the request open while the sign-out or the other sign-in runs.
    auth_host_->answer_next(kRegister, CannedResponse::delayed(std::chrono::milliseconds(300),
                                                               CannedResponse::json(200, R"({"token":"ct-late"})")));
    Json answer;
    std::thread registering([&] { answer = register_session(); });
    ASSERT_TRUE(auth_hosts_->wait_for_requests(1)) << c.name;
    c.meanwhile();
    // Taken before the join, so it shows what the late answer must leave alone.
    const auto after_meanwhile = record();
    registering.join();
    EXPECT_EQ(answer, Json(nullptr)) << c.name;
    EXPECT_EQ(record(), after_meanwhile) << c.name;
    EXPECT_EQ(record().has_value(), c.stored_after) << c.name;
  }
}

TEST_F(RegisterSession, KeychainFailuresUnderTheLockAreReported) {
  const auto before = record();
  keychain_->fail(Op::Read, "the keyring is locked");
  EXPECT_EQ(failure("auth_register_session", Json{{"dev", false}}), "Keychain read failed: the keyring is locked");
  keychain_->fail(Op::Read, std::nullopt);
  // Reads work again, so the command gets as far as writing the registered session. When that
  // fails, record and cache both stay on the old one.
  keychain_->fail(Op::Write, "the keyring is read-only");
  EXPECT_EQ(failure("auth_register_session", Json{{"dev", false}}), "Keychain write failed: the keyring is read-only");
  EXPECT_EQ(record(), before);
  EXPECT_EQ(state_->cached(), loaded_);
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
