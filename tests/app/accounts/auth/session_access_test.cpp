/*
 * Checks how callers obtain a usable ID token and what happens to the session when that fails. A
 * request is served from the cached session while it is fresh enough; otherwise it takes the
 * session lock, reads the keychain record and, if needed, refreshes at Firebase, writing the
 * result back before caching it. Callers that queue for the lock share the outcome of the refresh
 * ahead of them. The services reach one installed SessionState that they do not own, so they work
 * only while its owner keeps it. The PersistSession tests cover the sign-in side: the keychain
 * write comes first, and the remaining effects depend on it.
 */
#include "src/accounts/auth/session_access.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "auth_fixture.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using auth_test::kNow;
using qova::peers::CannedResponse;
using qova::peers::FirebasePeer;
using Op = qova::os::MemoryKeychain::Op;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// This text answers a refresh that was refused or gave an unusable reply; the one below answers a
// refresh that got no verdict, such as a 500, a 402 or no connection.
constexpr const char* kExpiredText = "Your session has expired. Sign in again.";
constexpr const char* kOfflineText = "Couldn't reach Qova. Check your connection and try again.";

class SessionAccess : public auth_test::AuthPeersFixture {
 protected:
  void SetUp() override {
    AuthPeersFixture::SetUp();
    firebase_->add_refresh_token("rt-1", "user-1");
    auth_hosts_->on("DELETE", "/profile/apiKey", CannedResponse::status_only(200));
  }

  // A session in the cache as a load or a sign-in would have left it.
  NativeSession cached(std::int64_t expires_at, std::string id_token = "cached-id-token") {
    // Only the state is touched here. A test that also needs a keychain record has to store one
    // itself.
    auto s = stored_session("user-1", "rt-1", expires_at);
    s.id_token = id_token;
    s.id_token_fingerprint = id_token_fingerprint(id_token);
    state_->cache(s);
    return s;
  }

  // The uid goes into both the token's subject and user_id, so passing a different user gives a
  // reply that is well formed but belongs to someone else. Firebase sends expires_in as text,
  // hence the quoted number.
  std::string refresh_reply(const std::string& uid) {
    return Json{{"id_token", FirebasePeer::make_id_token({{"sub", uid}})},
                {"refresh_token", "rt-1"},
                {"expires_in", "3600"},
                {"user_id", uid}}
        .dump();
  }
};

TEST_F(SessionAccess, AfterARestartTheFirstUseRefreshesAndTheSecondIsCached) {
  store(stored_session("user-1", "rt-1", kNow + 50'000));  // far ahead, but no ID token
  auto key = stored_api_key();
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, firebase_->last_id_token());
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  // The refreshed session was written back, still without its ID token.
  auto rec = read_native_session(*keychain_).value().value();
  EXPECT_EQ(rec.id_token_fingerprint, id_token_fingerprint(*key));
  EXPECT_EQ(rec.expires_at, kNow + 3600);
  // Searches the raw record text, so the token would be found under whatever key it was written.
  EXPECT_EQ(record()->find(*key), std::string::npos);

  const auto calls = keychain_->calls();
  // This leaves 301 seconds, one more than the margin of 300, so the cached session still counts
  // as fresh.
  now_->store(kNow + 3600 - 301);
  EXPECT_EQ(stored_api_key().value(), *key);
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  EXPECT_EQ(keychain_->calls(), calls);  // served without touching the keychain
}

TEST_F(SessionAccess, TheCacheIsServedOnlyWhileMoreThan300SecondsRemain) {
  store(stored_session());
  const auto calls = keychain_->calls();
  cached(kNow + 301);
  EXPECT_EQ(current_session().value().id_token, "cached-id-token");
  EXPECT_EQ(keychain_->calls(), calls);
  EXPECT_EQ(firebase_->refresh_count(), 0u);

  // Exactly 300 seconds is no longer enough, so the call goes to the keychain and then to
  // Firebase.
  cached(kNow + 300);
  auto s = current_session().value();
  EXPECT_EQ(s.id_token, firebase_->last_id_token());
  EXPECT_GT(keychain_->calls(), calls);
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  EXPECT_EQ(state_->cached(), s);
}

TEST_F(SessionAccess, AStoredIdTokenIsUsedWhileFresh) {
  // Planted as raw text because the encoder leaves the ID token out. A record that does hold one
  // is still accepted, and its 1000 remaining seconds exceed the margin, so no refresh is needed.
  keychain_->plant(kKeychainService, kSessionAccount,
                   Json{{"version", 1},
                        {"refresh_token", "rt-1"},
                        {"id_token", "kept-token"},
                        {"expires_at", kNow + 1000},
                        {"firebase_api_key", "fb-web-key"},
                        {"uid", "user-1"}}
                       .dump());
  EXPECT_EQ(stored_api_key().value(), "kept-token");
  EXPECT_EQ(firebase_->refresh_count(), 0u);
  EXPECT_EQ(state_->cached()->id_token, "kept-token");
}

TEST_F(SessionAccess, OfflineFallsBackToAnUnexpiredCachedSession) {
  store(stored_session());
  // With 100 seconds left the session is too old to be served directly but has not expired, so a
  // refresh is tried first and the cached token is used only when that gets no verdict.
  cached(kNow + 100);
  // A 402 is treated like a server failure and not as a refusal, so the fallback applies to it
  // too.
  for (auto answer : {CannedResponse::status_only(500), CannedResponse::status_only(402)}) {
    firebase_->answer_next(answer);
    EXPECT_EQ(stored_api_key().value(), "cached-id-token");
  }
  // At the very second of expires_at nothing remains, and the session counts as expired.
  now_->store(kNow + 100);  // expired now: no fallback
  firebase_->answer_next(CannedResponse::status_only(500));
  auto key = stored_api_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, kOfflineText);

  // One second of validity is enough for the fallback, here with the connection itself failing.
  now_->store(kNow + 99);
  firebase_->server().stop();  // no answer at all
  EXPECT_EQ(stored_api_key().value(), "cached-id-token");
  now_->store(kNow + 200);
  EXPECT_EQ(stored_api_key().error().message, kOfflineText);
  // None of the failed refreshes has rewritten the record.
  EXPECT_EQ(record(), encode_session_record(stored_session()).value());
}

TEST_F(SessionAccess, RefusedRefreshesExpireButKeepTheRecord) {
  store(stored_session());
  const auto before = record();
  struct Case {
    const char* name;
    std::optional<CannedResponse> answer;
    const char* text;
  };
  // Refusals, a reply for another user and a malformed reply all count as expired. The user-2
  // reply is valid in itself and fails only because the record belongs to user-1.
  const Case cases[] = {
      {"400", CannedResponse::status_only(400), kExpiredText},
      {"401", CannedResponse::status_only(401), kExpiredText},
      {"403", CannedResponse::status_only(403), kExpiredText},
      {"another user", CannedResponse::json(200, refresh_reply("user-2")), kExpiredText},
      {"unusable reply", CannedResponse::json(200, "{\"id_token\":5}"), kExpiredText},
      {"402", CannedResponse::status_only(402), kOfflineText},
      {"500", CannedResponse::status_only(500), kOfflineText},
  };
  for (const auto& c : cases) {
    if (c.answer) firebase_->answer_next(*c.answer);
    auto s = current_session();
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.text) << c.name;
    // A refusal does not sign the user out: the record stays, so the next case can try a refresh
    // from it again.
    EXPECT_EQ(record(), before) << c.name;
    EXPECT_FALSE(state_->cached()) << c.name;
  }
}

TEST_F(SessionAccess, KeychainFailuresAreReportedAndNothingIsServed) {
  store(stored_session());
  keychain_->fail(Op::Read, "the keyring is locked");
  EXPECT_EQ(stored_api_key().error().message, "Keychain read failed: the keyring is locked");
  keychain_->fail(Op::Read, std::nullopt);

  // This write comes after Firebase has already answered. A session that could not be stored is
  // not cached either, so the caller gets the error instead of a token.
  keychain_->fail(Op::Write, "the keyring is read-only");
  EXPECT_EQ(stored_api_key().error().message, "Keychain write failed: the keyring is read-only");
  EXPECT_FALSE(state_->cached());  // the refreshed session is not served
  keychain_->fail(Op::Write, std::nullopt);
  EXPECT_TRUE(stored_api_key());
  // One refresh whose result could not be written and one that worked. The failed read before them
  // never got as far as Firebase.
  EXPECT_EQ(firebase_->refresh_count(), 2u);

  keychain_->plant(kKeychainService, kSessionAccount, "{not json");
  // The session cached just above would otherwise be served and the broken record never read.
  state_->cache(std::nullopt);
  EXPECT_EQ(stored_api_key().error().message, kExpiredText);
  // An unreadable record is reported as expired but neither deleted nor overwritten.
  EXPECT_EQ(record(), "{not json");
}

TEST_F(SessionAccess, NoSessionClearsTheSideFilesAndRevokesALegacyKeyOnce) {
  keychain_->plant(kKeychainService, kLegacyApiKeyAccount, "qova_live_old");
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "user-1"}});
  // Ten seconds are too few to serve from the cache, so the call looks in the keychain and finds
  // no record. The cached session is then dropped, although it has not expired: the fallback is
  // for failed refreshes, not for a missing record.
  cached(kNow + 10);

  auto s = current_session();
  ASSERT_FALSE(s);
  EXPECT_EQ(session_error_kind(s.error()), SessionErrorKind::NotSignedIn);
  EXPECT_EQ(s.error().message, "Not signed in");
  EXPECT_FALSE(state_->cached());
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
  EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json"));
  EXPECT_FALSE(keychain_->peek(kKeychainService, kLegacyApiKeyAccount));

  // The same key is revoked at both hosts, the regular one first and the dev one second.
  auto reqs = auth_hosts_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("host"), "auth.qova.test");
  EXPECT_EQ(reqs[1].header("host"), "auth.dev.qova.test");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, "/profile/apiKey");
    EXPECT_EQ(r.header("authorization"), "Bearer qova_live_old");
  }

  EXPECT_EQ(stored_api_key().error().message, "Not signed in");
  // The legacy key left the keychain during the first call, so a second one has nothing to revoke
  // and the count stays at two.
  EXPECT_EQ(auth_hosts_->request_count(), 2u);
}

TEST_F(SessionAccess, LegacyKeysTravelOnlyOverHttpsAndFailuresAreIgnored) {
  // A base with plain http gets no request at all, which leaves one deletion to count below. That
  // one is answered with 500, and the caller is not told.
  endpoints_->dev_auth_base = "http://auth.dev.qova.test";
  auth_hosts_->on("DELETE", "/profile/apiKey", CannedResponse::status_only(500));
  revoke_legacy_api_key_everywhere(context().value(), "qova_live_old");
  ASSERT_EQ(auth_hosts_->request_count(), 1u);
  EXPECT_EQ(auth_hosts_->requests()[0].header("host"), "auth.qova.test");

  endpoints_->auth_base = "";
  revoke_legacy_api_key_everywhere(context().value(), "qova_live_old");
  EXPECT_EQ(auth_hosts_->request_count(), 1u);
}

TEST_F(SessionAccess, TwoConcurrentCallersCauseOneRefresh) {
  store(stored_session());
  // The delay gives the second thread time to arrive while the first refresh is running. Whichever
  // caller comes second must take the session the first one cached, or the count below would be
  // two.
  firebase_->answer_next(
      CannedResponse::delayed(std::chrono::milliseconds(300), CannedResponse::json(200, refresh_reply("user-1"))));
  std::string a, b;
  std::thread t1([&] { a = stored_api_key().value_or("failed"); });
  std::thread t2([&] { b = stored_api_key().value_or("failed"); });
  t1.join();
  t2.join();
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  EXPECT_NE(a, "failed");
  EXPECT_EQ(a, b);
}

TEST_F(SessionAccess, CallersQueuedBehindAFailedRefreshShareItsOutcome) {
  struct Case {
    const char* name;
    CannedResponse answer;
    const char* text;
  };
  // Each answer comes late, so that every caller is queued while it runs.
  const Case cases[] = {
      {"500", CannedResponse::delayed(std::chrono::milliseconds(200), CannedResponse::status_only(500)), kOfflineText},
      {"malformed JSON",
       CannedResponse::delayed(std::chrono::milliseconds(200), CannedResponse::json(200, "{\"id_token\": ")),
       kExpiredText},
      {"slow", CannedResponse::delayed(std::chrono::milliseconds(1500), CannedResponse::status_only(503)),
       kOfflineText},
  };
  constexpr int kCallers = 100;
  // The slow case shows why the outcome has to be shared: 100 callers refreshing one after another
  // at 1.5 seconds each would need 150 seconds, far beyond the 20 allowed to each.
  for (const auto& c : cases) {
    store(stored_session());
    // Each round ends with a successful call that caches a session. Left there, it would be served
    // to the next round's callers and no refresh would run.
    state_->cache(std::nullopt);
    const auto before = firebase_->refresh_count();
    // Only one request gets this answer. A caller that started a refresh of its own would meet the
    // fake's normal reply and report a key, which the comparison below would catch.
    firebase_->answer_next(c.answer);
    // Both vectors have their full size before the threads start, so each thread writes only its
    // own element and no lock is needed.
    std::vector<std::string> answers(kCallers);
    std::vector<std::chrono::steady_clock::duration> waited(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        auto key = stored_api_key();
        waited[i] = std::chrono::steady_clock::now() - start;
        answers[i] = key ? "key" : key.error().message;
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(firebase_->refresh_count() - before, 1u) << c.name;
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_EQ(answers[i], c.text) << c.name << " caller " << i;
      // Within one request's time-out (20 s), however many callers waited.
      EXPECT_LT(waited[i], std::chrono::seconds(20)) << c.name << " caller " << i;
    }
    // A call after the outcome tries again, and this time Firebase answers.
    auto again = stored_api_key();
    ASSERT_TRUE(again) << c.name << ": " << again.error().message;
    EXPECT_EQ(*again, firebase_->last_id_token()) << c.name;
    // The failure is shared only with callers that were already waiting; it is not remembered for
    // later ones, so this call makes the second refresh.
    EXPECT_EQ(firebase_->refresh_count() - before, 2u) << c.name;
  }
}

TEST_F(SessionAccess, KeyForAUserAndReleaseIdentity) {
  cached(kNow + 3600, "tok-1");
  EXPECT_EQ(stored_api_key_for_uid("user-1").value(), "tok-1");
  // User ids must match exactly: neither a longer id with the same beginning nor a difference in
  // case is accepted.
  for (const char* other : {"", "user-2", "user-10", "USER-1"})
    EXPECT_EQ(stored_api_key_for_uid(other).error().message, "This recording belongs to a different signed-in account.")
        << other;
  auto id = stored_release_identity().value();
  EXPECT_EQ(id.uid, "user-1");
  EXPECT_EQ(id.id_token, "tok-1");

  // No record was stored in this test, so with the cache emptied there is no session left at all.
  state_->cache(std::nullopt);
  EXPECT_EQ(stored_api_key_for_uid("user-1").error().message, "Not signed in");
  EXPECT_EQ(stored_release_identity().error().message, "Not signed in");
}

TEST_F(SessionAccess, AWaitForTheLockEndsWithItsToken) {
  // The test holds the lock until it ends, so the call below cannot get it and can return only
  // through the cancelled token.
  auto held = lock_session().value();
  qova::rt::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the wait for the lock, unseen from here
    cancel.cancel();
  });
  auto s = current_session(cancel);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "The session request was cancelled.");
}

// A state of its own: what another left (a cached session, a held lock, a
// sign-in counted) is not in it, and what still holds the other keeps it
// whole after its owner let it go.
TEST_F(SessionAccess, AStateOfItsOwnSharesNothingWithTheOneBefore) {
  cached(kNow + 3600);
  store(stored_session());
  auto held = lock_session().value();
  state_->count_login();
  // From here on the old state is held by this local pointer and by the guard, and no longer by
  // the fixture.
  auto before = std::exchange(state_, std::make_shared<SessionState>());
  install_session_state(state_);
  install();
  // A weak pointer watches the old state's lifetime without prolonging it.
  std::weak_ptr<SessionState> gone = before;
  before.reset();
  EXPECT_FALSE(gone.expired()) << "the guard keeps the state whose lock it holds";

  EXPECT_EQ(state_->cached(), std::nullopt);
  // The sign-in counted on the old state does not carry over, so the new epoch starts at zero.
  EXPECT_EQ(state_->login_epoch(), 0u);
  // The guard is a temporary and is released at the end of this statement, which leaves the lock
  // free for current_session below.
  EXPECT_TRUE(state_->lock().try_acquire()) << "the lock of the new state is free";
  // The keychain record is what the new state serves, through a refresh.
  auto s = current_session();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(firebase_->refresh_count(), 1u);

  // The assignment lets go of the old guard, the last owner of the old state, so that state is
  // destroyed here.
  held = lock_session().value();  // the old guard goes with the old state
  EXPECT_TRUE(gone.expired());
}

// With no state in use (before start-up, after teardown, a test that made
// none) every road to the session fails with one sentence; nothing works on
// a state made up for the occasion, and a state installed later serves again.
TEST_F(SessionAccess, NoStateInUseFailsEveryServiceWithOneSentence) {
  store(stored_session());
  std::weak_ptr<SessionState> gone = state_;
  state_.reset();
  // The fixture held the only owning pointer. What is installed for the services does not keep the
  // state alive, so dropping it here switches them all off.
  ASSERT_TRUE(gone.expired());

  const std::string sentence(kSignInNotRunning);
  const struct {
    const char* what;
    // Each entry reads error() straight from the result, so the call must fail. The calls are made
    // in the loop below, once the state is gone.
    std::function<qova::base::Error()> error;
  } cases[] = {
      {"session_state", [] { return session_state().error(); }},
      {"context", [] { return context().error(); }},
      {"browser_sign_in_hooks", [] { return browser_sign_in_hooks().error(); }},
      {"lock_session", [] { return lock_session().error(); }},
      {"current_session", [] { return current_session().error(); }},
      {"stored_api_key", [] { return stored_api_key().error(); }},
      {"stored_api_key_for_uid", [] { return stored_api_key_for_uid("user-1").error(); }},
      {"stored_release_identity", [] { return stored_release_identity().error(); }},
      {"auth_sign_out", [] { return auth_sign_out(std::nullopt, std::nullopt, false, false).error(); }},
      {"auth_abort_login", [] { return auth_abort_login("user-1").error(); }},
      {"http_client", [] { return http_client().error(); }},
  };
  for (const auto& c : cases) {
    const auto e = c.error();
    EXPECT_EQ(e.message, sentence) << c.what;
    // The kind is Other and not NotSignedIn, so a missing state cannot be mistaken for a user who
    // has signed out.
    EXPECT_EQ(session_error_kind(e), SessionErrorKind::Other) << c.what;
  }
  EXPECT_TRUE(record()) << "a sign-out that found no state removed nothing";

  state_ = std::make_shared<SessionState>();
  install_session_state(state_);
  install();
  // The record survived, so the new state can serve a key from it without another sign-in.
  auto key = stored_api_key();
  ASSERT_TRUE(key) << key.error().message;
}

class PersistSession : public SessionAccess {
 protected:
  // Builds a complete session as a sign-in would deliver it, with a fingerprint that matches its
  // token, but neither stores nor caches it; that is left to persist_session.
  NativeSession fresh_session(std::string uid = "user-1") {
    auto s = stored_session(uid, "rt-new", kNow + 3600);
    s.id_token = FirebasePeer::make_id_token({{"sub", uid}, {"fresh", true}});
    s.id_token_fingerprint = id_token_fingerprint(s.id_token);
    return s;
  }
};

TEST_F(PersistSession, StoresTheSessionCachesItAndWritesTheGivenEmail) {
  const auto epoch = state_->login_epoch();
  auth_host_->set_profile("user-1", Json{{"email", "profile@example.com"}});
  auto s = fresh_session();
  ASSERT_TRUE(persist_session(s, "https://auth.qova.test", "ada@example.com", std::nullopt));
  EXPECT_EQ(record(), encode_session_record(s).value());
  EXPECT_EQ(record()->find(s.id_token), std::string::npos);
  EXPECT_EQ(read_email(), "ada@example.com");  // the given address wins over the profile's
  // Persisting counts as exactly one sign-in.
  EXPECT_EQ(state_->login_epoch(), epoch + 1);
  EXPECT_EQ(auth_host_->count("/profile/apiKey"), 0u);  // no legacy key: nothing revoked
  auto profiles = auth_host_->requests("/profile");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].header("authorization"), "Bearer " + s.id_token);
  // The fetched profile is saved with ownerUid added, which ties the file to the user it was
  // fetched for.
  EXPECT_EQ(read_owned_profile("user-1"), (Json{{"email", "profile@example.com"}, {"ownerUid", "user-1"}}));

  // The session just persisted must be served from the cache, with no further keychain call and no
  // refresh.
  const auto calls = keychain_->calls();
  EXPECT_EQ(stored_api_key().value(), s.id_token);
  EXPECT_EQ(keychain_->calls(), calls);
  EXPECT_EQ(firebase_->refresh_count(), 0u);
}

TEST_F(PersistSession, WithoutAnEmailTheAddressComesFromTheFetchedProfile) {
  save_email("old@example.com");
  // The old profile belongs to the same user, so its avatar may be carried into the new one, which
  // arrives without any.
  save_profile(Json{{"ownerUid", "user-1"}, {"email", "old@example.com"}, {"avatarUrl", "https://a/old.png"}});
  keychain_->plant(kKeychainService, kLegacyApiKeyAccount, "qova_live_old");
  auth_host_->set_profile("user-1", Json{{"email", "new@example.com"}});
  ASSERT_TRUE(persist_session(fresh_session(), "https://auth.qova.test", std::nullopt, "https://a/given.png"));
  EXPECT_EQ(read_email(), "new@example.com");
  // The previous profile's avatar is preferred to the one the caller gives.
  EXPECT_EQ(read_owned_profile("user-1"),
            (Json{{"email", "new@example.com"}, {"avatarUrl", "https://a/old.png"}, {"ownerUid", "user-1"}}));
  // One deletion for each of the two auth bases, after which the key is gone from the keychain
  // too.
  EXPECT_EQ(auth_host_->count("/profile/apiKey"), 2u);
  EXPECT_FALSE(keychain_->peek(kKeychainService, kLegacyApiKeyAccount));
}

TEST_F(PersistSession, WithoutAnEmailOrAProfileTheOldFilesGo) {
  save_email("old@example.com");
  // This profile belongs to user-2. Its avatar must not pass to user-1, so the one given by the
  // caller is used instead.
  save_profile(Json{{"ownerUid", "user-2"}, {"email", "old@example.com"}, {"avatarUrl", "https://a/old.png"}});
  // The profile carries no address; then no address is kept.
  auth_host_->set_profile("user-1", Json{{"name", "Ada"}});
  ASSERT_TRUE(persist_session(fresh_session(), "https://auth.qova.test", std::nullopt, "https://a/given.png"));
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
  EXPECT_EQ(read_owned_profile("user-1"),
            (Json{{"name", "Ada"}, {"avatarUrl", "https://a/given.png"}, {"ownerUid", "user-1"}}));

  // A failed fetch leaves no profile and no address, and the sign-in stands.
  save_email("old@example.com");
  // The session is already stored when the profile is fetched, so this failure costs only the side
  // files and not the sign-in.
  auth_host_->answer_next("/profile", CannedResponse::status_only(500));
  ASSERT_TRUE(persist_session(fresh_session(), "https://auth.qova.test", std::nullopt, std::nullopt));
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
  EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json"));
  EXPECT_TRUE(record());
}

TEST_F(PersistSession, AFailedWriteChangesNothingElse) {
  // Everything a sign-in would replace is set up first, so that any step taken in spite of the
  // failed write would show.
  cached(kNow + 3600, "previous-token");
  save_email("old@example.com");
  save_profile(Json{{"ownerUid", "user-1"}});
  keychain_->plant(kKeychainService, kLegacyApiKeyAccount, "qova_live_old");
  const auto epoch = state_->login_epoch();
  keychain_->fail(Op::Write, "the keyring is locked");
  // The keychain write is the step that decides: when it fails, the cache, the side files, the
  // epoch and the legacy key all stay as they were.
  auto r = persist_session(fresh_session(), "https://auth.qova.test", "new@example.com", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Keychain write failed: the keyring is locked");
  EXPECT_EQ(state_->cached()->id_token, "previous-token");
  EXPECT_EQ(read_email(), "old@example.com");
  EXPECT_TRUE(read_owned_profile("user-1"));
  EXPECT_EQ(state_->login_epoch(), epoch);
  EXPECT_TRUE(keychain_->peek(kKeychainService, kLegacyApiKeyAccount));
  EXPECT_EQ(auth_hosts_->request_count(), 0u);  // nothing revoked, no profile fetched
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth

namespace qova_desktop_app_lib::auth {
namespace {

TEST(AuthResultJson, KeyAndUidInThisOrder) {
  NativeSession s;
  s.id_token = "tok";
  s.uid = "u-1";
  // The ID token goes out under the name apiKey. Comparing the dumped text rather than the parsed
  // object makes the order of the keys count as well.
  EXPECT_EQ(AuthResult::from(s).to_json().dump(), R"({"apiKey":"tok","uid":"u-1"})");
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
