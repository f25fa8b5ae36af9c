/*
 * Tests sign-in by one-time code in two layers. The first calls the pure rules directly with
 * tables: the destination body, SSO detection, the WhatsApp error sentence and the search for the
 * sign-in token. The second runs the commands by name against a fake auth host, a fake Firebase
 * and an in-memory keychain. There a login goes from the code to a sign-in token, then to a
 * Firebase session, and finally to the stored record, address and profile. Failure tests stop that
 * path at different points and check that nothing of the sign-in was kept.
 */
#include "src/accounts/auth/otp_sign_in.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using qova::peers::CannedResponse;
using Op = qova::os::MemoryKeychain::Op;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kUnreachable = "Couldn't reach Qova. Check your connection and try again.";
constexpr const char* kRateLimited = "Too many attempts. Wait a minute and try again.";
constexpr const char* kServerTrouble = "Qova is having trouble right now. Try again in a moment.";
constexpr const char* kSso = "Your organization requires single sign-on. Sign in with SSO instead.";
constexpr const char* kEmailNotSent = "We couldn't send the code. Double-check your email and try again.";
constexpr const char* kWhatsappNotSent = "We couldn't send the code. Double-check your number and try again.";
constexpr const char* kRegion =
    "WhatsApp codes aren't available for this number's country yet. Sign in with email instead.";
constexpr const char* kWrongCode = "That code didn't work. Check it or request a new one.";
constexpr const char* kSignInFailedText = "Sign-in failed. Try again.";
constexpr const char* kUnreadable = "Sign-in failed \xE2\x80\x94 unexpected response from Qova.";
constexpr const char* kNoToken = "Sign-in failed \xE2\x80\x94 Qova didn't return a token.";

// ---- the rules ------------------------------------------------------------------

TEST(OtpDestination, WhatsappWinsOnlyWhenNotEmpty) {
  using O = std::optional<std::string>;
  // An empty WhatsApp number counts as absent, so the email is used. With neither given, the
  // result is still an email destination, with an empty address. The expected text fixes the key
  // order too.
  const struct {
    O email, whatsapp;
    const char* body;
  } cases[] = {
      {O{}, O{}, R"({"email":"","type":"email"})"},
      {O{"ada@example.com"}, O{}, R"({"email":"ada@example.com","type":"email"})"},
      {O{"ada@example.com"}, O{""}, R"({"email":"ada@example.com","type":"email"})"},
      {O{"ada@example.com"}, O{"+447700900123"}, R"({"whatsapp":"+447700900123","type":"whatsapp"})"},
      {O{}, O{"+447700900123"}, R"({"whatsapp":"+447700900123","type":"whatsapp"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(otp_destination(c.email, c.whatsapp).dump(), c.body) << c.body;
}

TEST(IsSsoRequired, CodeOrTheUpperCaseWordOnA403) {
  // A 403 counts as SSO when code is exactly SSO_REQUIRED or when message holds SSO as a separate
  // upper-case word. A letter or digit touching the word spoils the match: "SSO-only" and "(SSO)"
  // pass, "SSOs", "SSO2" and "XSSO" do not. The "(SSO)" row needs its own raw-string delimiter
  // because its text contains the two characters that would end a plain one. Bodies that are not
  // objects must give false rather than throw.
  const struct {
    int status;
    const char* body;
    bool sso;
  } cases[] = {
      {403, R"({"code":"SSO_REQUIRED"})", true},
      {403, R"({"code":"SSO_REQUIRED","message":5})", true},
      {403, R"({"code":"sso_required"})", false},
      {403, R"({"code":"SSO_REQUIRED "})", false},
      {400, R"({"code":"SSO_REQUIRED"})", false},
      {401, R"({"message":"Use SSO"})", false},
      {403, R"({"message":"Please sign in with SSO to continue"})", true},
      {403, R"({"message":"SSO"})", true},
      {403, R"({"message":"SSO-only workspace"})", true},
      {403, R"j({"message":"(SSO)"})j", true},
      {403, "{\"message\":\"\xC3\xA9SSO\xC3\xA9\"}", true},  // non-ASCII letters separate words
      {403, R"({"message":"SSOs are required"})", false},
      {403, R"({"message":"SSO2 only"})", false},
      {403, R"({"message":"XSSO"})", false},
      {403, R"({"message":"please use sso"})", false},
      {403, R"({"message":"Sso"})", false},
      {403, R"({"message":5})", false},
      {403, R"({"code":1})", false},
      {403, "null", false},
      {403, R"(["SSO"])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_sso_required(static_cast<std::uint16_t>(c.status), Json::parse(c.body)), c.sso)
        << c.status << " " << c.body;
}

TEST(WhatsappSendError, RegionOnA400SsoOnA403) {
  // On a 400, "region" is matched anywhere in the message and in either case, so "Subregional"
  // counts. This is looser than the whole-word match for SSO. A 403 means SSO whatever the message
  // says, and other statuses ignore the message.
  const struct {
    int status;
    const char* message;
    const char* sentence;
  } cases[] = {
      {400, "Unsupported region", kRegion},
      {400, "REGION not served", kRegion},
      {400, "Subregional carriers are not supported", kRegion},
      {400, "", kWhatsappNotSent},
      {400, "Invalid number", kWhatsappNotSent},
      {401, "region", kWhatsappNotSent},
      {403, "", kSso},
      {403, "region", kSso},
      {500, "region", kWhatsappNotSent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whatsapp_send_error(static_cast<std::uint16_t>(c.status), c.message), c.sentence)
        << c.status << " " << c.message;
}

TEST(SignInToken, FirstStringOfTheThreePlaces) {
  // The places are tried in order: signInToken, token, then data.signInToken. A value that is not
  // a string is passed over, so a signInToken of 5 lets token "b" win. A token inside data is not
  // looked at, and replies or data values that are not objects give no token.
  const struct {
    const char* reply;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"signInToken":"a","token":"b","data":{"signInToken":"c"}})", "a"},
      {R"({"signInToken":5,"token":"b"})", "b"},
      {R"({"signInToken":null,"data":{"signInToken":"c"}})", "c"},
      {R"({"token":"b","data":{"signInToken":"c"}})", "b"},
      {R"({"data":{"signInToken":"c"}})", "c"},
      {R"({"data":{"signInToken":5}})", std::nullopt},
      {R"({"data":"c"})", std::nullopt},
      {R"({"data":{"token":"c"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_token(Json::parse(c.reply)), c.token) << c.reply;
}

// ---- the commands against the fake auth host and Firebase -------------------------

class OtpSignIn : public auth_test::AuthCommandsFixture {
 protected:
  void SetUp() override {
    AuthCommandsFixture::SetUp();
    // The fake accepts this code for user-1, so login_args() with its default pin succeeds unless
    // a test queues another reply.
    auth_host_->add_email_code("ada@example.com", "123456", "user-1");
    auth_host_->set_profile("user-1", Json{{"email", "ada@example.com"}, {"name", "Ada"}});
  }
  static Json login_args(const char* pin = "123456") {
    return Json{{"email", "ada@example.com"}, {"otp", pin}, {"firebaseApiKey", "fb-web-key"}, {"dev", false}};
  }
  static Json send_args(const char* kind) {
    // The string_view makes this compare the text. Comparing two const char* values directly would
    // compare addresses.
    if (std::string_view(kind) == "whatsapp") return Json{{"whatsapp", "+447700900123"}, {"dev", false}};
    return Json{{"email", "ada@example.com"}, {"dev", false}};
  }
  // Nothing of a sign-in was stored.
  void expect_nothing_stored(const std::string& what) {
    // A sign-in leaves traces in the keychain record, the in-memory state and the profile file.
    // The address file is not checked here because several callers save an older address first and
    // check for themselves that it survived.
    EXPECT_FALSE(record()) << what;
    EXPECT_FALSE(state_->cached()) << what;
    EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json")) << what;
  }
};

TEST_F(OtpSignIn, AnEmailCodeSignsInAndStoresTheSessionAddressAndProfile) {
  // The epoch is read before the login so that the test can show below that one sign-in raises it
  // by exactly one.
  const auto epoch = state_->login_epoch();
  Json result = value("auth_login", login_args());
  ASSERT_TRUE(result.is_object()) << result.dump();
  const std::string id_token = firebase_->last_id_token();
  EXPECT_EQ(result.dump(), Json({{"apiKey", id_token}, {"uid", "user-1"}}).dump());

  auto verify = auth_host_->requests("/otp/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].header("host"), "auth.qova.test");
  // The otp argument travels as pin, added after the destination's own keys. The Firebase key and
  // the dev flag are not sent to this host.
  EXPECT_EQ(verify[0].body, R"({"email":"ada@example.com","type":"email","pin":"123456"})");
  // No session exists yet at this point, so the request must not carry a bearer.
  EXPECT_FALSE(verify[0].has_header("authorization"));
  EXPECT_FALSE(verify[0].has_header("x-qova-client"));
  EXPECT_EQ(firebase_->custom_token_count(), 1u);

  auto stored = read_native_session(*keychain_).value().value();
  EXPECT_EQ(stored.uid, "user-1");
  // The record keeps a fingerprint of the ID token. The search two lines down covers the whole
  // record text, so the token itself may not appear under another field either.
  EXPECT_EQ(stored.id_token_fingerprint, id_token_fingerprint(id_token));
  EXPECT_EQ(stored.firebase_api_key, "fb-web-key");
  EXPECT_EQ(record()->find(id_token), std::string::npos);
  EXPECT_EQ(read_email(), "ada@example.com");
  EXPECT_EQ(read_owned_profile("user-1"),
            (Json{{"email", "ada@example.com"}, {"name", "Ada"}, {"ownerUid", "user-1"}}));
  EXPECT_EQ(state_->login_epoch(), epoch + 1);

  // The new session serves the key at once, without a refresh.
  EXPECT_EQ(value("get_stored_api_key"), Json(id_token));
  // Zero refreshes shows that the key came from the token cached by the login, not from a new
  // exchange with Firebase.
  EXPECT_EQ(firebase_->refresh_count(), 0u);
}

TEST_F(OtpSignIn, AWhatsappCodeOnTheDevelopmentHostTakesTheAddressFromTheProfile) {
  auth_host_->add_whatsapp_code("+447700900123", "654321", "user-2");
  auth_host_->set_profile("user-2", Json{{"email", "bob@example.com"}});
  // An older address is saved first, so the final check shows that it was replaced and not merely
  // filled in.
  save_email("old@example.com");
  // Both destinations are given, and the WhatsApp number wins as in otp_destination. The dev flag
  // moves the verify call and the profile fetch to the development host. If the two went to
  // different hosts, a token from one would be shown to the other.
  Json result = value("auth_login", Json{{"email", "ignored@example.com"},
                                         {"whatsapp", "+447700900123"},
                                         {"otp", "654321"},
                                         {"firebaseApiKey", "fb-web-key"},
                                         {"dev", true}});
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["uid"], "user-2");
  auto verify = auth_host_->requests("/otp/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].header("host"), "auth.dev.qova.test");
  EXPECT_EQ(verify[0].body, R"({"whatsapp":"+447700900123","type":"whatsapp","pin":"654321"})");
  auto profile = auth_host_->requests("/profile");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].header("host"), "auth.dev.qova.test");
  // The address the web client passed along is not the signed-in user's.
  EXPECT_EQ(read_email(), "bob@example.com");
}

TEST_F(OtpSignIn, SendingACodePostsTheDestination) {
  // The null email must behave like a missing one and give an empty address, not an argument
  // error.
  const struct {
    Json args;
    const char* body;
  } cases[] = {
      {Json{{"email", "ada@example.com"}, {"whatsapp", ""}, {"dev", false}},
       R"({"email":"ada@example.com","type":"email"})"},
      {Json{{"email", nullptr}, {"dev", false}}, R"({"email":"","type":"email"})"},
      {Json{{"whatsapp", "+447700900123"}, {"dev", false}}, R"({"whatsapp":"+447700900123","type":"whatsapp"})"},
  };
  for (const auto& c : cases) {
    // Clearing the log in each round lets the size check below mean one request for this case
    // alone.
    auth_hosts_->clear_requests();
    // A 204 has no body, so success here must rest on the status and not on parsing a reply.
    auth_host_->answer_next("/otp", CannedResponse::status_only(204));
    EXPECT_EQ(value("auth_send_otp", c.args), Json(nullptr)) << c.body;
    auto sent = auth_host_->requests("/otp");
    ASSERT_EQ(sent.size(), 1u) << c.body;
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
  }
}

TEST_F(OtpSignIn, RefusedCodeRequestsGiveTheirSentences) {
  // The rows pair each kind with the rule that applies to it. For WhatsApp, the region sentence
  // needs a 400 with a JSON body whose message is a string, and a 403 always means SSO. For email,
  // a 403 still has to name SSO by code or as a whole word. For both kinds, 429 and the 5xx
  // statuses are decided before the body is looked at: a WhatsApp 429 that mentions a region still
  // gives the rate-limit sentence. 599 tests the upper end of the server-error range.
  const struct {
    const char* name;
    const char* kind;
    CannedResponse answer;
    const char* sentence;
  } cases[] = {
      {"wa 400 region", "whatsapp", CannedResponse::json(400, R"({"message":"Not available in this Region"})"),
       kRegion},
      {"wa 400 subregion", "whatsapp", CannedResponse::json(400, R"({"message":"subregional"})"), kRegion},
      {"wa 400 no message", "whatsapp", CannedResponse::json(400, R"({"error":"region"})"), kWhatsappNotSent},
      {"wa 400 not json", "whatsapp", CannedResponse::text(400, "region"), kWhatsappNotSent},
      {"wa 400 message not text", "whatsapp", CannedResponse::json(400, R"({"message":["region"]})"), kWhatsappNotSent},
      {"wa 403", "whatsapp", CannedResponse::json(403, R"({"message":"nothing about it"})"), kSso},
      {"wa 404 region", "whatsapp", CannedResponse::json(404, R"({"message":"region"})"), kWhatsappNotSent},
      {"wa 429", "whatsapp", CannedResponse::json(429, R"({"message":"region"})"), kRateLimited},
      {"wa 503", "whatsapp", CannedResponse::status_only(503), kServerTrouble},
      {"email 403 code", "email", CannedResponse::json(403, R"({"code":"SSO_REQUIRED"})"), kSso},
      {"email 403 word", "email", CannedResponse::json(403, R"({"message":"Use SSO to sign in"})"), kSso},
      {"email 403 lower", "email", CannedResponse::json(403, R"({"message":"use sso to sign in"})"), kEmailNotSent},
      {"email 403 run on", "email", CannedResponse::json(403, R"({"message":"SSOnly"})"), kEmailNotSent},
      {"email 403 not json", "email", CannedResponse::text(403, "SSO"), kEmailNotSent},
      {"email 400 code", "email", CannedResponse::json(400, R"({"code":"SSO_REQUIRED"})"), kEmailNotSent},
      {"email 302", "email", CannedResponse::redirect(302, "https://auth.qova.test/otp"), kEmailNotSent},
      {"email 429", "email", CannedResponse::status_only(429), kRateLimited},
      {"email 500", "email", CannedResponse::status_only(500), kServerTrouble},
      {"email 599", "email", CannedResponse::status_only(599), kServerTrouble},
  };
  for (const auto& c : cases) {
    auth_host_->answer_next("/otp", c.answer);
    EXPECT_EQ(failure("auth_send_otp", send_args(c.kind)), c.sentence) << c.name;
  }
  EXPECT_EQ(auth_host_->count("/otp"), std::size(cases));  // a redirect is not followed
}

TEST_F(OtpSignIn, RefusedOrUnusableVerifyRepliesFailWithoutFirebase) {
  // This address belongs to an earlier sign-in. A failed login may neither overwrite nor delete
  // it, which the last line checks.
  save_email("old@example.com");
  // Just 400 and 401 blame the code, while other refusals such as 403 and 404 get the general
  // sentence. A repeated key makes the whole reply unreadable, so neither "a" nor "b" is picked.
  // An empty signInToken is a string but counts as no token, which stops it before Firebase.
  const struct {
    const char* name;
    CannedResponse answer;
    const char* sentence;
  } cases[] = {
      {"400", CannedResponse::status_only(400), kWrongCode},
      {"401", CannedResponse::json(401, R"({"message":"Invalid code"})"), kWrongCode},
      {"403 sso", CannedResponse::json(403, R"({"code":"SSO_REQUIRED"})"), kSignInFailedText},
      {"404", CannedResponse::status_only(404), kSignInFailedText},
      {"302", CannedResponse::redirect(302, "https://auth.qova.test/otp/verify"), kSignInFailedText},
      {"429", CannedResponse::status_only(429), kRateLimited},
      {"503", CannedResponse::status_only(503), kServerTrouble},
      {"not json", CannedResponse::text(200, "signInToken=abc"), kUnreadable},
      {"duplicate key", CannedResponse::json(200, R"({"signInToken":"a","signInToken":"b"})"), kUnreadable},
      {"no token", CannedResponse::json(200, R"({"ok":true})"), kNoToken},
      {"token not text", CannedResponse::json(200, R"({"signInToken":5,"data":{"signInToken":6}})"), kNoToken},
      {"empty token", CannedResponse::json(200, R"({"signInToken":""})"), kNoToken},
  };
  for (const auto& c : cases) {
    auth_host_->answer_next("/otp/verify", c.answer);
    EXPECT_EQ(failure("auth_login", login_args()), c.sentence) << c.name;
  }
  // One request per row: the 302 back to the same path was not followed, and no refusal was
  // retried.
  EXPECT_EQ(auth_host_->count("/otp/verify"), std::size(cases));
  EXPECT_EQ(firebase_->custom_token_count(), 0u);
  expect_nothing_stored("verify failures");
  EXPECT_EQ(read_email(), "old@example.com");
}

TEST_F(OtpSignIn, TheTokenIsTakenFromWhereverTheReplyHasIt) {
  // Both tokens lead to the same user, so the uid can't tell which one was used. That is why the
  // loop also looks at the token Firebase received.
  firebase_->add_custom_token("ct-data", "user-1");
  firebase_->add_custom_token("ct-token", "user-1");
  const struct {
    const char* reply;
    const char* token;
  } cases[] = {
      {R"({"data":{"signInToken":"ct-data"}})", "ct-data"},
      {R"({"signInToken":5,"token":"ct-token"})", "ct-token"},
  };
  for (const auto& c : cases) {
    auth_host_->answer_next("/otp/verify", CannedResponse::json(200, c.reply));
    Json result = value("auth_login", login_args());
    EXPECT_EQ(result["uid"], "user-1") << c.reply << " " << result.dump();
    auto sent = firebase_->server().requests();
    ASSERT_FALSE(sent.empty());
    // The log is not cleared between rounds, so the latest entry is the one that belongs to this
    // login.
    EXPECT_EQ(sent.back().json()["token"], c.token);
  }
}

TEST_F(OtpSignIn, AFirebaseOrKeychainFailureStoresNothing) {
  save_email("old@example.com");
  const auto epoch = state_->login_epoch();
  // The auth host accepts the code in all of these logins, so each failure comes from a later
  // step. A 503 from Firebase gives the server-trouble sentence and a 400 the general one.
  firebase_->answer_next(CannedResponse::status_only(503));
  EXPECT_EQ(failure("auth_login", login_args()), kServerTrouble);
  firebase_->answer_next(CannedResponse::status_only(400));
  EXPECT_EQ(failure("auth_login", login_args()), kSignInFailedText);
  Json no_key = login_args();
  no_key["firebaseApiKey"] = "";
  EXPECT_EQ(failure("auth_login", no_key), "Firebase sign-in isn't configured yet.");
  // Three logins have failed but Firebase was asked twice: the one with an empty key stopped
  // before the exchange.
  EXPECT_EQ(firebase_->custom_token_count(), 2u);  // not asked without a key
  expect_nothing_stored("firebase failures");
  EXPECT_EQ(read_email(), "old@example.com");
  EXPECT_EQ(state_->login_epoch(), epoch);

  // Here Firebase accepts the token and the failure comes at the keychain write. The cache,
  // profile, address and epoch must all be unchanged afterwards, so none of them may be updated
  // ahead of a successful write. Otherwise the app would look signed in with no record behind it.
  keychain_->fail(Op::Write, "the keyring is locked");
  EXPECT_EQ(failure("auth_login", login_args()), "Keychain write failed: the keyring is locked");
  expect_nothing_stored("keychain failure");
  EXPECT_EQ(read_email(), "old@example.com");
  EXPECT_EQ(state_->login_epoch(), epoch);
}

TEST_F(OtpSignIn, AnUnreachableOrPlainHttpHostFailsEveryCommand) {
  // The table holds both the code and the magic-link commands, since all four depend on the same
  // host setting and must report its failure with the same sentence.
  const struct {
    const char* command;
    Json args;
  } calls[] = {
      {"auth_send_otp", Json{{"email", "ada@example.com"}, {"dev", false}}},
      {"auth_login", login_args()},
      {"auth_request_magic_link", Json{{"email", "ada@example.com"}, {"source", "desktop"}, {"dev", false}}},
      {"auth_magic_link", Json{{"token", "link"}, {"firebaseApiKey", "fb-web-key"}, {"dev", false}}},
  };
  auth_host_unreachable();
  for (const auto& c : calls) EXPECT_EQ(failure(c.command, c.args), kUnreachable) << c.command;

  // A code and the sign-in token it buys never travel without TLS.
  endpoints_->auth_base = "http://auth.qova.test";
  // install() is called again after each change to endpoints_, so that the commands run with the
  // new base address.
  install();
  for (const auto& c : calls) EXPECT_EQ(failure(c.command, c.args), kUnreachable) << "http " << c.command;
  endpoints_->auth_base = "";
  install();
  for (const auto& c : calls) EXPECT_EQ(failure(c.command, c.args), kUnreachable) << "unset " << c.command;
  // The count covers all three rounds. For the plain-HTTP base it shows that the request was
  // refused before sending, not after a code had already gone out.
  EXPECT_EQ(auth_hosts_->request_count(), 0u);
  expect_nothing_stored("unreachable");
}

TEST_F(OtpSignIn, ArgumentsAreDecodedByTheTable) {
  Json args = login_args();
  // A missing key and a wrong type both fail with the argument's name and the command's name in
  // the text. The string "yes" is not converted to a boolean.
  args.erase("otp");
  EXPECT_EQ(failure("auth_login", args),
            "invalid args `otp` for command `auth_login`: command auth_login missing required key otp");
  args = login_args();
  args["dev"] = "yes";
  EXPECT_EQ(failure("auth_login", args),
            "invalid args `dev` for command `auth_login`: invalid type: string \"yes\", expected a boolean");
  // Decoding comes before any work of the command, so bad arguments reach no host.
  EXPECT_EQ(auth_hosts_->request_count(), 0u);
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
