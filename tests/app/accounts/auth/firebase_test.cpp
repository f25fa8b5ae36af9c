/*
 * Checks how Firebase token replies become desktop sessions and how failed exchanges are reported.
 * The first tests hand JSON straight to the session builders and the claim reader, with no
 * network. The later ones run the custom-token sign-in and the refresh against a local Firebase
 * peer, which either answers by itself from the tokens registered with it or gives a canned answer
 * queued just before the call. Expiry times are compared exactly against kNow, and errors by their
 * full user-visible message or by session error kind.
 */
#include "src/accounts/auth/firebase.h"

#include <gtest/gtest.h>

#include <atomic>

#include "auth_fixture.h"
#include "platform/base/base64.h"
#include "platform/base/json.h"
#include "src/accounts/auth/session_error.h"

namespace qova_desktop_app_lib::auth {
namespace {

using auth_test::AuthFixture;
using auth_test::AuthPeersFixture;
using auth_test::kNow;
using qova::peers::CannedResponse;
using qova::peers::FirebasePeer;

// Lets a test choose the claims of an ID token freely, so that it can also leave out "sub".
std::string jwt(const nlohmann::json& payload) { return FirebasePeer::make_id_token(payload); }

// Everything but the lifetime is valid here, so a refusal can only come from expiresIn. The
// parameter is Json, not a number, because the JSON type itself matters: "3600" and 3600 are
// accepted while 3600.0 is not.
Json reply(Json lifetime) {
  return Json{{"idToken", jwt({{"sub", "u-1"}})}, {"refreshToken", "rt"}, {"expiresIn", lifetime}, {"localId", "u-1"}};
}

class SessionConstruction : public AuthFixture {};

TEST_F(SessionConstruction, LifetimeForms) {
  struct Case {
    Json value;
    // Empty means that the lifetime must be refused.
    std::optional<std::int64_t> seconds;
  };
  // The accepted range is 1 to 86400 seconds, both ends included, given as a JSON integer or as a
  // decimal string. A string may start with a plus sign, so "+1" gives 1, but spaces, fractions
  // and exponents are refused. A JSON float is refused even when its value is whole, as in 3600.0.
  // Each bound is tried in both forms: 86400 passes and 86401 fails, as number and as text.
  const Case cases[] = {
      {"3600", 3600},
      {3600, 3600},
      {86400, 86400},
      {"86400", 86400},
      {"+1", 1},
      {1, 1},
      {"3600.0", {}},
      {"abc", {}},
      {"0", {}},
      {"-5", {}},
      {"", {}},
      {3600.5, {}},
      {3600.0, {}},
      {0, {}},
      {86401, {}},
      {"86401", {}},
      {-1, {}},
      {" 3600", {}},
      {"3600 ", {}},
      {"1e3", {}},
      {"+", {}},
      {"99999999999999999999", {}},
      {nullptr, {}},
      {true, {}},
      {Json::array({3600}), {}},
  };
  for (const auto& c : cases) {
    auto s = session_from_firebase_response(reply(c.value), "key");
    if (c.seconds) {
      ASSERT_TRUE(s) << c.value.dump() << ": " << s.error().message;
      // The lifetime is relative and the session stores an absolute time, so "86400" must give
      // exactly kNow + 86400.
      EXPECT_EQ(s->expires_at, kNow + *c.seconds) << c.value.dump();
    } else {
      ASSERT_FALSE(s) << c.value.dump();
      EXPECT_EQ(s.error().message, "Firebase returned an invalid session lifetime.") << c.value.dump();
    }
  }
  // A lifetime too large for 64 bits in the reply text itself.
  auto big = qova::base::read_json(R"({"expiresIn": 123456789012345678901234567890})",
                                   {.big_integers = qova::base::BigIntegers::AsFloat});
  ASSERT_TRUE(big);
  Json r = reply(1);
  // The digits don't fit any 64-bit integer, so the reader was told to keep them as a float. The
  // builder then has to refuse that float with the ordinary lifetime message, without converting
  // it to an integer first.
  r["expiresIn"] = (*big)["expiresIn"];
  EXPECT_EQ(session_from_firebase_response(r, "key").error().message, "Firebase returned an invalid session lifetime.");
}

TEST_F(SessionConstruction, BuildsTheWholeSessionFromEitherKeyStyle) {
  const std::string token = jwt({{"sub", "u-9"}});
  // The snake_case reply names the user "user_id" and gives the lifetime as a string, while the
  // camelCase one below uses "localId" and a number. Both must lead to the same session.
  Json snake{{"id_token", token}, {"refresh_token", "rt-9"}, {"expires_in", "3600"}, {"user_id", "u-9"}};
  auto s = session_from_firebase_response(snake, "fb-key").value();
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.id_token, token);
  EXPECT_EQ(s.refresh_token, "rt-9");
  EXPECT_EQ(s.id_token_fingerprint, id_token_fingerprint(token));
  EXPECT_EQ(s.expires_at, kNow + 3600);
  EXPECT_EQ(s.firebase_api_key, "fb-key");
  EXPECT_EQ(s.uid, "u-9");

  Json camel{{"idToken", token}, {"refreshToken", "rt-9"}, {"expiresIn", 3600}, {"localId", "u-9"}};
  // Compares whole sessions, so a field that only one key style fills in would show up here.
  EXPECT_EQ(session_from_firebase_response(camel, "fb-key").value(), s);
  // This builder reads the user from the token's "sub", which is "u-9" just like localId, so the
  // result is equal to the other two.
  EXPECT_EQ(session_from_custom_token_response(camel, "fb-key").value(), s);
}

TEST_F(SessionConstruction, MissingOrMalformedValuesInOrder) {
  const std::string token = jwt({{"sub", "u-1"}});
  struct Case {
    const char* name;
    Json reply;
    std::string error;
  };
  // A camelCase key that is present settles the matter, even when its value is null, empty or of
  // the wrong type; the snake_case key next to it is not a fallback. The array in the last row has
  // none of the fields and yields the user id message, which shows that the user id is looked up
  // before the tokens and the lifetime.
  const Case cases[] = {
      {"null idToken does not fall back",
       {{"idToken", nullptr}, {"id_token", token}, {"refreshToken", "r"}, {"expiresIn", "60"}, {"localId", "u"}},
       "Firebase didn't return an ID token."},
      {"empty idToken",
       {{"idToken", ""}, {"refreshToken", "r"}, {"expiresIn", "60"}, {"localId", "u"}},
       "Firebase didn't return an ID token."},
      {"numeric refresh token",
       {{"idToken", token}, {"refreshToken", 5}, {"refresh_token", "r"}, {"expiresIn", "60"}, {"localId", "u"}},
       "Firebase didn't return a refresh token."},
      {"no refresh token",
       {{"idToken", token}, {"expiresIn", "60"}, {"localId", "u"}},
       "Firebase didn't return a refresh token."},
      {"no lifetime",
       {{"idToken", token}, {"refreshToken", "r"}, {"localId", "u"}},
       "Firebase returned an invalid session lifetime."},
      {"no user id",
       {{"idToken", token}, {"refreshToken", "r"}, {"expiresIn", "60"}},
       "Firebase didn't return a user id."},
      {"empty user id",
       {{"idToken", token}, {"refreshToken", "r"}, {"expiresIn", "60"}, {"localId", ""}, {"user_id", "u"}},
       "Firebase didn't return a user id."},
      {"not an object", Json::array({token}), "Firebase didn't return a user id."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_from_firebase_response(c.reply, "key").error().message, c.error) << c.name;

  // An empty Firebase key makes the built session invalid.
  EXPECT_EQ(session_from_firebase_response(reply("60"), "").error().message, "Stored desktop session is invalid");
  // The custom-token reply takes the user id from the token's "sub" claim.
  Json no_sub{{"idToken", jwt({{"user_id", "u"}})}, {"refreshToken", "r"}, {"expiresIn", "60"}, {"localId", "u"}};
  // The localId "u" and the token's "user_id" claim are both present, and neither may stand in for
  // "sub".
  EXPECT_EQ(session_from_custom_token_response(no_sub, "key").error().message, "Firebase didn't return a user id.");
  // Here the user id depends on the ID token, so a missing token is reported as such. The builder
  // above would name the user id first.
  EXPECT_EQ(session_from_custom_token_response(Json{{"refreshToken", "r"}}, "key").error().message,
            "Firebase didn't return an ID token.");
}

// A claim is returned only if it is a string of 1 to 128 bytes, in a token of exactly three parts
// whose middle part is unpadded base64url holding a JSON object. Anything else gives no value,
// with no reason attached.
TEST(StringClaim, ReadsOnlyWellFormedStringClaims) {
  auto b64 = [](const std::string& s) { return qova::base::base64url_encode(s, qova::base::Padding::None); };
  // "long" and "max" sit on the two sides of the length limit: 129 bytes must be refused and 128
  // must come back whole.
  const std::string payload = b64(R"({"sub":"u-1","n":5,"long":")" + std::string(129, 'x') + R"(","max":")" +
                                  std::string(128, 'y') + R"(","empty":""})");
  // The outer parts are the bare letters h and s and the claim is still found, so the reader takes
  // its answer from the middle part alone.
  const std::string good = "h." + payload + ".s";
  EXPECT_EQ(string_claim_from_id_token(good, "sub"), "u-1");
  EXPECT_EQ(string_claim_from_id_token(good, "max"), std::string(128, 'y'));
  struct Case {
    const char* name;
    std::string token;
    const char* claim;
  };
  const std::string padded = b64(R"({"sub":"ab"})") + "=";  // 12 bytes -> 16 chars; force a pad char
  // The first four rows use the token that works above and vary only the claim asked for; the
  // rest, apart from the empty token, change the token's shape or payload. With a duplicated claim
  // neither "a" nor "b" is picked: the payload as a whole is refused.
  const Case none[] = {
      {"129 bytes", good, "long"},
      {"a number", good, "n"},
      {"empty string", good, "empty"},
      {"missing", good, "nope"},
      {"two parts", "h." + payload, "sub"},
      {"four parts", "h." + payload + ".s.x", "sub"},
      {"padding", "h." + padded + ".s", "sub"},
      {"standard alphabet", "h." + payload + "+/.s", "sub"},
      {"not JSON", "h." + b64("sub=u") + ".s", "sub"},
      {"JSON array", "h." + b64(R"(["sub"])") + ".s", "sub"},
      {"duplicate claim", "h." + b64(R"({"sub":"a","sub":"b"})") + ".s", "sub"},
      {"empty", "", "sub"},
  };
  for (const auto& c : none) EXPECT_FALSE(string_claim_from_id_token(c.token, c.claim)) << c.name;
  // Non-zero bits after the last whole byte: "QR" decodes "A" only with
  // zero low bits ("QQ").
  EXPECT_FALSE(string_claim_from_id_token("h." + b64(R"({"sub":"u"})").substr(0, 14) + "R.s", "sub"));
}

class FirebaseExchange : public AuthPeersFixture {
 protected:
  qova::net::HttpClient client() { return http_client().value(); }
};

TEST_F(FirebaseExchange, CustomTokenSignInSendsTheDocumentedRequest) {
  // The peer has to know the custom token and its user before the call, as it builds its own reply
  // from them.
  firebase_->add_custom_token("custom-1", "user-7");
  auto s = firebase_sign_in_with_custom_token(client(), "fb-web-key", "custom-1");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->uid, "user-7");
  EXPECT_EQ(s->id_token, firebase_->last_id_token());
  EXPECT_EQ(s->refresh_token, firebase_->last_refresh_token());
  EXPECT_EQ(s->expires_at, kNow + 3600);
  EXPECT_EQ(s->firebase_api_key, "fb-web-key");

  auto req = firebase_->server().requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/accounts:signInWithCustomToken");
  EXPECT_EQ(req.query, "key=fb-web-key");
  // Compared as text, so the order of the two keys and the absence of spaces are part of what is
  // pinned.
  EXPECT_EQ(req.body, R"({"returnSecureToken":true,"token":"custom-1"})");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // The key in the query and the custom token in the body are the whole identification; no bearer
  // header goes along.
  EXPECT_FALSE(req.has_header("authorization"));
}

TEST_F(FirebaseExchange, CustomTokenFailures) {
  firebase_->add_custom_token("custom-1", "user-7");
  struct Case {
    const char* name;
    std::optional<CannedResponse> answer;
    std::string error;
  };
  // The status is judged first: 429, a server error and a refusal each have their own message, and
  // Firebase's INVALID_CUSTOM_TOKEN text is not passed on to the user. A 200 must then parse
  // strictly, so duplicate keys count as unreadable just like HTML. Only after that do the session
  // builder's own messages appear, as in the last two rows.
  const Case cases[] = {
      {"rate limited", CannedResponse::status_only(429), "Too many attempts. Wait a minute and try again."},
      {"server trouble", CannedResponse::status_only(502), "Qova is having trouble right now. Try again in a moment."},
      {"refused", CannedResponse::json(400, R"({"error":{"message":"INVALID_CUSTOM_TOKEN"}})"),
       "Sign-in failed. Try again."},
      {"not JSON", CannedResponse::text(200, "<html>"), "Unexpected response from Firebase."},
      {"duplicate keys", CannedResponse::json(200, R"({"idToken":"a","idToken":"b"})"),
       "Unexpected response from Firebase."},
      {"no sub claim",
       CannedResponse::json(200,
                            Json{{"idToken", jwt({{"uid", "x"}})}, {"refreshToken", "r"}, {"expiresIn", "60"}}.dump()),
       "Firebase didn't return a user id."},
      {"bad lifetime",
       CannedResponse::json(200,
                            Json{{"idToken", jwt({{"sub", "x"}})}, {"refreshToken", "r"}, {"expiresIn", "0"}}.dump()),
       "Firebase returned an invalid session lifetime."},
  };
  for (const auto& c : cases) {
    // Queued right before the call, so that it is this request that gets the canned answer. The
    // valid "custom-1" is sent each time, which leaves the answer as the only cause of failure.
    if (c.answer) firebase_->answer_next(*c.answer);
    auto s = firebase_sign_in_with_custom_token(client(), "fb-web-key", "custom-1");
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
  }

  // Nothing is sent without a key, or to a URL that is not https.
  firebase_->server().clear_requests();
  EXPECT_EQ(firebase_sign_in_with_custom_token(client(), "", "custom-1").error().message,
            "Firebase sign-in isn't configured yet.");
  // Points at the peer's own port with only the scheme changed. The message is the one for missing
  // configuration, not the one for an unreachable server, so the URL is turned down before a
  // connection is tried.
  endpoints_->firebase_custom_token_url =
      "http://127.0.0.1:" + std::to_string(firebase_->server().port()) + "/v1/accounts:signInWithCustomToken";
  EXPECT_EQ(firebase_sign_in_with_custom_token(client(), "fb-web-key", "custom-1").error().message,
            "Firebase sign-in isn't configured yet.");
  EXPECT_EQ(firebase_->server().request_count(), 0u);

  // No answer at all.
  firebase_->server().stop();
  // The plain-HTTP URL has to be replaced first, or the scheme check would answer and the stopped
  // server would not be tried.
  endpoints_->firebase_custom_token_url = firebase_->custom_token_url();
  EXPECT_EQ(firebase_sign_in_with_custom_token(client(), "fb-web-key", "custom-1").error().message,
            "Couldn't reach Qova. Check your connection and try again.");
}

TEST_F(FirebaseExchange, RepliesOverTheLimitAreRefusedAsUnreachableAndNotReadToTheEnd) {
  firebase_->add_custom_token("custom-1", "user-7");
  firebase_->add_refresh_token("rt-1", "user-1");
  // A 64 MiB ID token: the start of a well-formed reply, then more of the
  // token than any real one holds. The peer counts what it produced.
  std::atomic<std::uint64_t> produced{0};
  const std::string head = R"({"idToken":")";
  // Makes a reply that the peer generates while sending, so 64 MiB never have to be held in
  // memory.
  auto huge = [&](bool chunked) {
    CannedResponse r;
    r.content_type = "application/json";
    r.stream_size = 64ull << 20;
    r.chunked = chunked;
    // The head is captured by copy and the counter by reference, because the loop below reads the
    // counter after the call. The counter is atomic since the peer may fill its buffers on another
    // thread.
    r.stream_fill = [&, head](std::uint64_t offset, std::span<char> buffer) {
      // The offset counts from the start of the body, so the text comes out right however the peer
      // cuts its buffers. The head is 12 bytes long: offsets 0 to 11 copy it, and from 12 on the
      // body is the letter a.
      for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = offset + i < head.size() ? head[offset + i] : 'a';
      produced.store(offset + buffer.size());
    };
    return r;
  };
  constexpr const char* kUnreachable = "Couldn't reach Qova. Check your connection and try again.";
  // A chunked reply announces no length, so there the limit can only work by counting the bytes
  // that arrive. Both framings must end the same way.
  for (bool chunked : {true, false}) {
    produced.store(0);
    firebase_->answer_next(huge(chunked));
    auto signed_in = firebase_sign_in_with_custom_token(client(), "fb-web-key", "custom-1");
    ASSERT_FALSE(signed_in) << chunked;
    EXPECT_EQ(signed_in.error().message, kUnreachable) << chunked;
    // The bound is loose on purpose: the peer can run ahead of the reader by whatever the socket
    // buffers hold. Staying under 16 of the 64 MiB still proves that the reading stopped early.
    EXPECT_LT(produced.load(), 16ull << 20) << chunked;

    // Starts the count again, so that the refresh is judged by its own bytes and not by those of
    // the sign-in.
    produced.store(0);
    firebase_->answer_next(huge(chunked));
    auto refreshed = refresh_native_session_at(client(), auth_test::AuthFixture::stored_session("user-1", "rt-1"),
                                               firebase_->secure_token_url());
    ASSERT_FALSE(refreshed) << chunked;
    // An oversized reply says nothing about the refresh token, so it is Offline and not Expired.
    EXPECT_EQ(session_error_kind(refreshed.error()), SessionErrorKind::Offline) << chunked;
    EXPECT_LT(produced.load(), 16ull << 20) << chunked;
  }
  // The next, ordinary reply is served as before.
  EXPECT_TRUE(firebase_sign_in_with_custom_token(client(), "fb-web-key", "custom-1"));
}

TEST_F(FirebaseExchange, RefreshSendsExactlyTheTwoFormFields) {
  firebase_->add_refresh_token("rt-1", "user-1");
  // Makes the peer issue a new refresh token with its reply, which the returned session must carry
  // in place of the stored one.
  firebase_->set_rotate_refresh_tokens(true);
  NativeSession s = auth_test::AuthFixture::stored_session("user-1", "rt-1");
  auto r = refresh_native_session_at(client(), s, firebase_->secure_token_url());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id_token, firebase_->last_id_token());
  EXPECT_EQ(r->refresh_token, firebase_->last_refresh_token());  // rotated
  // Without this the comparison above would also pass if the peer had not rotated the token at
  // all.
  EXPECT_NE(r->refresh_token, "rt-1");
  EXPECT_EQ(r->uid, "user-1");
  EXPECT_EQ(r->firebase_api_key, "fb-web-key");
  EXPECT_EQ(r->expires_at, kNow + 3600);

  auto req = firebase_->server().requests().at(0);
  EXPECT_EQ(req.path, "/v1/token");
  EXPECT_EQ(req.query, "key=fb-web-key");
  EXPECT_EQ(req.body, "grant_type=refresh_token&refresh_token=rt-1");
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(FirebaseExchange, RefreshOutcomes) {
  firebase_->add_refresh_token("rt-1", "user-1");
  firebase_->add_refresh_token("rt-other", "user-2");
  const auto expired = SessionErrorKind::Expired;
  const auto offline = SessionErrorKind::Offline;
  struct Case {
    const char* name;
    std::optional<CannedResponse> answer;
    std::string refresh_token;
    SessionErrorKind kind;
  };
  // Expired stands for 400, 401 and 403, and for a 200 that doesn't yield a session for the same
  // user. Every other status here is Offline, including the neighbours 402 and 404 and a redirect.
  // In the last row the peer accepts "rt-other" and answers for user-2, but the stored session
  // belongs to user-1, so the reply is refused.
  const Case cases[] = {
      {"400", CannedResponse::status_only(400), "rt-1", expired},
      {"401", CannedResponse::status_only(401), "rt-1", expired},
      {"403", CannedResponse::status_only(403), "rt-1", expired},
      {"402", CannedResponse::status_only(402), "rt-1", offline},
      {"404", CannedResponse::status_only(404), "rt-1", offline},
      {"429", CannedResponse::status_only(429), "rt-1", offline},
      {"500", CannedResponse::status_only(500), "rt-1", offline},
      {"503", CannedResponse::status_only(503), "rt-1", offline},
      {"302", CannedResponse::redirect(302, "https://example.invalid/"), "rt-1", offline},
      {"not JSON", CannedResponse::text(200, "ok"), "rt-1", expired},
      {"no tokens", CannedResponse::json(200, "{}"), "rt-1", expired},
      {"unknown refresh token", std::nullopt, "rt-unknown", expired},
      {"another user", std::nullopt, "rt-other", expired},
  };
  for (const auto& c : cases) {
    // The two rows without a canned answer let the peer decide from the refresh tokens registered
    // above.
    if (c.answer) firebase_->answer_next(*c.answer);
    auto r = refresh_native_session_at(client(), auth_test::AuthFixture::stored_session("user-1", c.refresh_token),
                                       firebase_->secure_token_url());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(session_error_kind(r.error()), c.kind) << c.name;
  }
  // Thirteen cases and thirteen refreshes: each call asked exactly once, so neither a 429 nor a
  // 5xx is retried inside the call.
  EXPECT_EQ(firebase_->refresh_count(), std::size(cases));

  // A plain-HTTP URL is never sent the refresh token.
  auto r = refresh_native_session_at(client(), auth_test::AuthFixture::stored_session(),
                                     "http://127.0.0.1:" + std::to_string(firebase_->server().port()) + "/v1/token");
  EXPECT_EQ(session_error_kind(r.error()), offline);
  EXPECT_EQ(firebase_->refresh_count(), std::size(cases));

  firebase_->server().stop();
  r = refresh_native_session_at(client(), auth_test::AuthFixture::stored_session(), firebase_->secure_token_url());
  EXPECT_EQ(session_error_kind(r.error()), offline);
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
