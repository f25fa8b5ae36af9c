/*
 * Checks signing out: which session a request may clear, what the logout request looks like, and
 * how the sign-out and abort commands behave against local fake servers. A matching sign-out
 * removes the local identity and answers at once; a background task then stops the bridge and
 * posts the logout, refreshing the ID token when it has to and retrying on a fixed schedule. Tests
 * therefore wait for that task before they count requests. BridgeStops is shared between the test
 * and the task, and its mutex guards it.
 */
#include "src/accounts/auth/sign_out.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth_fixture.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using auth_test::kNow;
using qova::peers::CannedResponse;
using qova::peers::FirebasePeer;
using Op = qova::os::MemoryKeychain::Op;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;
constexpr const char* kLogout = "/auth/session/logout";

TEST(ShouldClearSession, OnlyTheNamedSessionOrAnUnnamedSignOut) {
  using O = std::optional<std::string>;
  NativeSession from_keychain;  // as read back: no ID token, only its fingerprint
  from_keychain.uid = "user-1";
  from_keychain.id_token_fingerprint = id_token_fingerprint("tok-1");
  NativeSession cached = from_keychain;
  cached.id_token = "tok-1";
  NativeSession no_fingerprint = cached;
  no_fingerprint.id_token_fingerprint.clear();

  // Either name is enough to clear: user-2 with tok-1 still clears user-1's session, because the
  // key's fingerprint matches. An empty key with no uid counts as an unnamed sign-out and clears,
  // but an empty uid counts as a name that matches nobody and keeps the session.
  const struct {
    const char* name;
    O uid, key;
    std::optional<NativeSession> stored;
    bool clear;
  } cases[] = {
      {"nothing stored", O{"user-2"}, O{"tok-2"}, std::nullopt, true},
      {"its user", O{"user-1"}, O{}, from_keychain, true},
      {"its user, another key", O{"user-1"}, O{"tok-2"}, from_keychain, true},
      {"another user", O{"user-2"}, O{}, from_keychain, false},
      {"another user, its key by fingerprint", O{"user-2"}, O{"tok-1"}, from_keychain, true},
      {"its key by equality", O{}, O{"tok-1"}, no_fingerprint, true},
      {"another key", O{}, O{"tok-2"}, cached, false},
      {"neither given", O{}, O{}, from_keychain, true},
      // An empty key never matches the ID token a keychain record lacks.
      {"another user, empty key", O{"user-2"}, O{""}, from_keychain, false},
      {"another user, empty key, cached", O{"user-2"}, O{""}, cached, false},
      {"only an empty key", O{}, O{""}, from_keychain, true},
      {"an empty uid", O{""}, O{}, from_keychain, false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_clear_session(c.uid, c.key, c.stored), c.clear) << c.name;
}

TEST(LogoutRequest, CarriesTheBearerTheClientHeaderAndTheScope) {
  for (bool all : {false, true}) {
    auto request = logout_request("tok-1", "https://auth.qova.test", all);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, qova::net::Method::Post);
    EXPECT_EQ(request->url, "https://auth.qova.test/auth/session/logout");
    EXPECT_EQ(request->headers.get("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request->headers.get("X-Qova-Client"), "desktop/0.88.17");
    EXPECT_EQ(std::get<qova::net::BytesBody>(request->body).data,
              all ? R"({"scope":"all"})" : R"({"scope":"current"})");
  }
  // Plain http, an empty origin and one without a scheme give no request at all, so the bearer
  // token is not put on one.
  for (const char* origin : {"http://auth.qova.test", "", "auth.qova.test"})
    EXPECT_FALSE(logout_request("tok-1", origin, false)) << origin;
}

// A loopback port that accepts connections and closes them at once, so
// that every request to it ends without an answer.
class ClosingListener {
 public:
  // The thread polls fd_, so it has to end before the descriptor is closed; otherwise it could
  // poll a number the system had already given to something else. The thread is not joinable when
  // start() failed or was never called.
  ~ClosingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        // A blocking accept() could keep the destructor waiting for good. With a 20 ms poll the
        // loop looks at stop_ again soon after it is set.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the close, so a client that has seen its connection end is already in the
        // count.
        ++accepted_;
        ::close(c);
      }
    });
    return true;
  }
  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// Records when the bridge stop ran, and can hold it until released.
struct BridgeStops {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t stops = 0;
  // A value finish() can't accept, so a stop that never ran doesn't pass as one that ran before
  // any logout.
  std::size_t logouts_before_first_stop = 99;
  bool hold = false;
  bool released = false;
  bool released_in_time = true;
};

class SignOut : public auth_test::AuthCommandsFixture {
 protected:
  void SetUp() override {
    // The product schedule, a hundred times faster.
    revoke_delays_ = {milliseconds(0),   milliseconds(50),  milliseconds(150),
                      milliseconds(300), milliseconds(600), milliseconds(1200)};
    auto bridge = bridge_;
    auto* self = this;
    // The shared pointer keeps the counters alive for as long as the callback exists. self is a
    // plain pointer, so the fixture has to outlast the running tasks, which is one more reason to
    // wait for them.
    stop_bridge_ = [bridge, self] {
      std::unique_lock lock(bridge->mutex);
      // Only the first stop takes the count, because a later sign-out in the same test may follow
      // logouts already sent by an earlier one.
      if (bridge->stops++ == 0) bridge->logouts_before_first_stop = self->auth_host_->count(kLogout);
      bridge->cv.notify_all();
      if (bridge->hold)
        bridge->released_in_time = bridge->cv.wait_for(lock, std::chrono::seconds(5), [&] { return bridge->released; });
    };
    AuthCommandsFixture::SetUp();
    firebase_->add_refresh_token("rt-1", "user-1");
  }

  Json sign_out(Json args) {
    if (!args.contains("dev")) args["dev"] = false;
    return value("auth_sign_out", std::move(args));
  }
  // The revocation tasks ended; the bridge was stopped once per sign-out
  // before any revocation was sent.
  void finish(std::size_t sign_outs = 1) {
    // The wait comes before the lock because the bridge stop needs the same mutex to finish.
    // sign_outs is the running total for the test, not the number since the last call.
    ASSERT_TRUE(wait_for_revocations(*state_, std::chrono::seconds(10)));
    std::lock_guard lock(bridge_->mutex);
    EXPECT_EQ(bridge_->stops, sign_outs);
    EXPECT_EQ(bridge_->logouts_before_first_stop, 0u);
  }
  // The session the cache holds right after a sign-in of this run.
  NativeSession signed_in(std::int64_t expires_at = kNow + 3600) {
    // Both the keychain and the cache are filled. The default expiry is an hour ahead, far enough
    // for the token to be used without a refresh.
    auto s = stored_session("user-1", "rt-1", expires_at);
    s.id_token = FirebasePeer::make_id_token({{"sub", "user-1"}, {"n", 1}});
    s.id_token_fingerprint = id_token_fingerprint(s.id_token);
    store(s);
    state_->cache(s);
    return s;
  }
  void expect_signed_out() {
    EXPECT_FALSE(record());
    EXPECT_FALSE(keychain_->peek(kKeychainService, kLegacyApiKeyAccount));
    EXPECT_FALSE(state_->cached());
    EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
    EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json"));
  }
  void write_side_files() {
    save_email("ada@example.com");
    save_profile(Json{{"ownerUid", "user-1"}});
    keychain_->plant(kKeychainService, kLegacyApiKeyAccount, "qova_live_old");
  }

  std::shared_ptr<BridgeStops> bridge_ = std::make_shared<BridgeStops>();
};

TEST_F(SignOut, ClearsAtOnceAndRevokesWithTheCachedToken) {
  const auto s = signed_in();
  write_side_files();
  bridge_->hold = true;  // the bridge stop takes its time
  EXPECT_EQ(sign_out(Json{{"uid", "user-1"}, {"apiKey", s.id_token}}), Json(nullptr));
  expect_signed_out();
  {
    // Answered while the background task still waits for the bridge.
    std::unique_lock lock(bridge_->mutex);
    EXPECT_EQ(auth_host_->count(kLogout), 0u);
    bridge_->released = true;
    bridge_->cv.notify_all();
  }
  finish();
  // Had the sign-out waited for the bridge, the stop would have given up after five seconds,
  // before the test could release it, and this would be false.
  EXPECT_TRUE(bridge_->released_in_time);
  auto sent = auth_host_->requests(kLogout);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("host"), "auth.qova.test");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + s.id_token);
  EXPECT_EQ(sent[0].header("x-qova-client"), "desktop/0.88.17");
  EXPECT_EQ(sent[0].body, R"({"scope":"current"})");
  EXPECT_EQ(firebase_->refresh_count(), 0u);
}

TEST_F(SignOut, AfterARestartTheFirstAttemptRefreshesTheToken) {
  // Only the keychain is filled, as after a restart. Its record has no ID token, so the task must
  // refresh before it can send a bearer.
  store(stored_session());
  EXPECT_EQ(sign_out(Json{{"uid", "user-1"}, {"dev", true}, {"all", true}}), Json(nullptr));
  expect_signed_out();
  finish();
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  auto sent = auth_host_->requests(kLogout);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("host"), "auth.dev.qova.test");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + firebase_->last_id_token());
  EXPECT_EQ(sent[0].body, R"({"scope":"all"})");
  // The refreshed session is only the task's: nothing was stored again.
  EXPECT_FALSE(record());
  EXPECT_FALSE(state_->cached());
}

TEST_F(SignOut, ACachedTokenCloseToExpiryIsRefreshedFirst) {
  // Five minutes of life are too little: the token is refreshed although it has not expired.
  signed_in(kNow + 300);
  EXPECT_EQ(sign_out(Json{{"all", false}}), Json(nullptr));
  finish();
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  ASSERT_EQ(auth_host_->count(kLogout), 1u);
  EXPECT_EQ(auth_host_->requests(kLogout)[0].header("authorization"), "Bearer " + firebase_->last_id_token());
}

TEST_F(SignOut, RetriesFollowTheScheduleUntilAnAnswerBelow500) {
  signed_in();
  // Each delay is the wait before the attempt with the same index. The first goes out at once and
  // gets 503, the second follows after 50 ms and gets 503, and the third, after another 150 ms,
  // gets the usual answer and ends the task.
  auth_host_->answer_next(kLogout, CannedResponse::status_only(503));
  auth_host_->answer_next(kLogout, CannedResponse::status_only(503));
  sign_out(Json{{"uid", "user-1"}});
  finish();
  auto sent = auth_host_->requests(kLogout);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(sent[1].received_at - sent[0].received_at, milliseconds(50));
  EXPECT_GE(sent[2].received_at - sent[1].received_at, milliseconds(150));
}

TEST_F(SignOut, TheScheduleEndsAfterSixAttempts) {
  signed_in();
  // Eight failures are queued for six attempts, so it is the schedule that ends the task and not a
  // good answer. The waits add up to 2300 ms (50 + 150 + 300 + 600 + 1200), well inside the ten
  // seconds finish() allows.
  for (int i = 0; i < 8; ++i) auth_host_->answer_next(kLogout, CannedResponse::status_only(500 + i));
  sign_out(Json{{"uid", "user-1"}});
  finish();
  auto sent = auth_host_->requests(kLogout);
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_GE(sent[i].received_at - sent[i - 1].received_at, revoke_delays_[i]) << i;
}

TEST_F(SignOut, AClientErrorEndsTheRetries) {
  // 499 is the last status below 500. Each turn signs in again because the sign-out before it
  // cleared the session, and it waits directly because finish() would by default expect a single
  // bridge stop for the whole test.
  for (int status : {401, 404, 499}) {
    auth_hosts_->clear_requests();
    signed_in();
    auth_host_->answer_next(kLogout, CannedResponse::status_only(status));
    sign_out(Json{{"uid", "user-1"}});
    ASSERT_TRUE(wait_for_revocations(*state_, std::chrono::seconds(10)));
    EXPECT_EQ(auth_host_->count(kLogout), 1u) << status;
  }
}

TEST_F(SignOut, AttemptsWithoutAnAnswerAreRetried) {
  ClosingListener listener;
  ASSERT_TRUE(listener.start());
  endpoints_->auth_base = "https://auth.down.qova.test";
  // Requests to this name go to the listener, where each attempt costs one connection; that is why
  // the count at the end equals the six attempts.
  endpoints_->host_map.push_back({"auth.down.qova.test", 443, "127.0.0.1", listener.port()});
  install();
  signed_in();
  sign_out(Json{{"uid", "user-1"}});
  finish();
  EXPECT_EQ(listener.accepted(), 6u);
}

TEST_F(SignOut, ARefusedRefreshSendsNothingAndAnUnreachableFirebaseIsRetried) {
  store(stored_session());
  // A 400 from the refresh is final: no retry and no logout.
  firebase_->answer_next(CannedResponse::status_only(400));
  sign_out(Json{{"uid", "user-1"}});
  finish();
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  EXPECT_EQ(auth_host_->count(kLogout), 0u);

  store(stored_session());
  // A 503 from the refresh is retried. The refresh count goes from 1 to 3: one that fails, then
  // one that works and is followed by the logout.
  firebase_->answer_next(CannedResponse::status_only(503));
  sign_out(Json{{"uid", "user-1"}});
  finish(2);
  EXPECT_EQ(firebase_->refresh_count(), 3u);
  ASSERT_EQ(auth_host_->count(kLogout), 1u);
  EXPECT_EQ(auth_host_->requests(kLogout)[0].header("authorization"), "Bearer " + firebase_->last_id_token());
}

TEST_F(SignOut, ASignInDuringTheWaitsEndsTheRetries) {
  revoke_delays_ = {milliseconds(0), milliseconds(600), milliseconds(600)};
  install();
  signed_in();
  auth_host_->answer_next(kLogout, CannedResponse::status_only(503));
  sign_out(Json{{"uid", "user-1"}});
  // The second attempt is due 600 ms after the first, and the test goes on only once the first has
  // arrived, so the login falls between the two.
  ASSERT_TRUE(auth_hosts_->wait_for_requests(1));

  // The user signs in again by code while the task waits.
  auth_host_->add_email_code("ada@example.com", "123456", "user-1");
  Json login =
      value("auth_login",
            Json{{"email", "ada@example.com"}, {"otp", "123456"}, {"firebaseApiKey", "fb-web-key"}, {"dev", false}});
  ASSERT_TRUE(login.is_object()) << login.dump();
  finish();
  EXPECT_EQ(auth_host_->count(kLogout), 1u);
  EXPECT_EQ(read_native_session(*keychain_).value().value().uid, "user-1");
}

TEST_F(SignOut, AnotherUsersSignOutKeepsTheSessionButStopsTheBridge) {
  store(stored_session());
  write_side_files();
  const auto before = record();
  const struct {
    const char* name;
    Json args;
  } cases[] = {
      {"another uid", Json{{"uid", "user-2"}}},
      // A keychain record has no ID token: an empty key must not match it.
      {"another uid, empty key", Json{{"uid", "user-2"}, {"apiKey", ""}}},
      {"another key", Json{{"apiKey", "tok-of-someone-else"}}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(sign_out(c.args), Json(nullptr)) << c.name;
    // The bridge is stopped even when the session stays, so the total grows by one with each case.
    finish(++n);
    EXPECT_EQ(record(), before) << c.name;
    EXPECT_EQ(read_email(), "ada@example.com") << c.name;
    EXPECT_TRUE(read_owned_profile("user-1")) << c.name;
    EXPECT_TRUE(keychain_->peek(kKeychainService, kLegacyApiKeyAccount)) << c.name;
  }
  EXPECT_EQ(auth_host_->count(kLogout), 0u);
  EXPECT_EQ(firebase_->refresh_count(), 0u);
}

TEST_F(SignOut, UnnamedOrNothingStoredClearsAndSendsNothingWithoutASession) {
  store(stored_session());
  write_side_files();
  EXPECT_EQ(sign_out(Json::object()), Json(nullptr));
  expect_signed_out();
  finish();
  EXPECT_EQ(auth_host_->count(kLogout), 1u);

  write_side_files();
  state_->cache(signed_in());
  // The cache still holds a session, but with no keychain record there is nothing for user-9 to
  // differ from, so everything is cleared. Nothing is revoked either: the task works from the
  // keychain record, not from the cache.
  keychain_->erase(kKeychainService, kSessionAccount);
  EXPECT_EQ(sign_out(Json{{"uid", "user-9"}}), Json(nullptr));
  expect_signed_out();
  finish(2);
  EXPECT_EQ(auth_host_->count(kLogout), 1u);  // no snapshot, nothing revoked
}

TEST_F(SignOut, KeychainFailures) {
  store(stored_session());
  write_side_files();
  const auto before = record();
  // Without the record the sign-out can't tell whose session is stored, so it reports the error
  // instead of clearing on a guess.
  keychain_->fail(Op::Read, "the keyring is locked");
  EXPECT_EQ(failure("auth_sign_out", Json{{"uid", "user-1"}, {"dev", false}}),
            "Keychain read failed: the keyring is locked");
  // The files go, the keychain stays, and nothing else happens.
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
  EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json"));
  EXPECT_EQ(record(), before);
  EXPECT_EQ(revocations_running(*state_), 0u);
  EXPECT_EQ(bridge_->stops, 0u);
  keychain_->fail(Op::Read, std::nullopt);

  // A failed delete is ignored: the sign-out still succeeds and revokes.
  keychain_->fail(Op::Remove, "the item is busy");
  EXPECT_EQ(sign_out(Json{{"uid", "user-1"}}), Json(nullptr));
  finish();
  EXPECT_EQ(auth_host_->count(kLogout), 1u);
}

class AbortLogin : public SignOut {};

TEST_F(AbortLogin, RemovesOnlyThatUsersSignInAndContactsNothing) {
  store(stored_session());
  write_side_files();
  const auto before = record();
  // The uid must match exactly. An empty one, or one that differs only in case, removes nothing,
  // unlike a sign-out that names no one.
  for (const char* uid : {"user-2", "", "USER-1"}) {
    EXPECT_EQ(value("auth_abort_login", Json{{"uid", uid}}), Json(nullptr)) << uid;
    EXPECT_EQ(record(), before) << uid;
    EXPECT_EQ(read_email(), "ada@example.com") << uid;
  }
  EXPECT_EQ(value("auth_abort_login", Json{{"uid", "user-1"}}), Json(nullptr));
  expect_signed_out();
  EXPECT_EQ(value("auth_abort_login", Json{{"uid", "user-1"}}), Json(nullptr));  // nothing stored
  EXPECT_EQ(auth_hosts_->request_count(), 0u);
  EXPECT_EQ(firebase_->server().request_count(), 0u);
  EXPECT_EQ(revocations_running(*state_), 0u);
  EXPECT_EQ(bridge_->stops, 0u);

  store(stored_session());
  keychain_->fail(Op::Read, "the keyring is locked");
  // A failed read leaves it unknown whose sign-in is stored, so the abort fails and the session
  // record stays.
  EXPECT_EQ(failure("auth_abort_login", Json{{"uid", "user-1"}}), "Keychain read failed: the keyring is locked");
  EXPECT_TRUE(record());
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
