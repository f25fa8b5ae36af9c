/*
 * Runs the two magic-link commands by name against a fake auth host and a fake Firebase, then
 * compares the replies, the requests sent and what was stored. A test registers a link or queues a
 * canned reply, and runs value where it expects a result or failure where it expects an error
 * sentence. It then reads the recorded requests, the keychain record and the files in the sign-in
 * directory. SetUp gives user-1 a profile address that differs from the one the links carry, so
 * the stored address shows which source it came from.
 */
#include "src/accounts/auth/magic_link.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using qova::peers::CannedResponse;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kRateLimited = "Too many attempts. Wait a minute and try again.";
constexpr const char* kServerTrouble = "Qova is having trouble right now. Try again in a moment.";
constexpr const char* kSso = "Your organization requires single sign-on. Sign in with SSO instead.";
constexpr const char* kLinkNotSent = "We couldn't send the sign-in link. Double-check your email and try again.";
constexpr const char* kBadLink = "That sign-in link is invalid or has expired. Request a new one.";
constexpr const char* kSignInFailedText = "Sign-in failed. Try again.";
// The three escaped bytes are an em dash in UTF-8. A hex escape runs on as long as hex digits
// follow, so the space after \x94 is what ends it.
constexpr const char* kUnreadable = "Sign-in failed \xE2\x80\x94 unexpected response from Qova.";
constexpr const char* kNoToken = "Sign-in failed \xE2\x80\x94 Qova didn't return a token.";

class MagicLink : public auth_test::AuthCommandsFixture {
 protected:
  void SetUp() override {
    AuthCommandsFixture::SetUp();
    auth_host_->set_profile("user-1", Json{{"email", "profile@example.com"}});
  }
  static Json request_args() { return Json{{"email", "ada@example.com"}, {"source", "desktop"}, {"dev", false}}; }
  static Json link_args(const char* token = "link-1") {
    return Json{{"token", token}, {"firebaseApiKey", "fb-web-key"}, {"dev", false}};
  }
};

TEST_F(MagicLink, RequestingALinkPostsTheAddressAndSource) {
  EXPECT_EQ(value("auth_request_magic_link", request_args()), Json(nullptr));
  auto sent = auth_host_->requests("/auth/magic-link");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("host"), "auth.qova.test");
  // The body is compared as raw text, so this fixes the key order as well, and shows that the dev
  // argument is not sent on to the host.
  EXPECT_EQ(sent[0].body, R"({"email":"ada@example.com","source":"desktop"})");
}

TEST_F(MagicLink, RefusedLinkRequestsGiveTheirSentences) {
  // The SSO sentence needs both a 403 and a JSON body that names SSO, by code or by message. The
  // same code on a 400, or the bare text "SSO" on a 403, gets the general sentence.
  const struct {
    const char* name;
    CannedResponse answer;
    const char* sentence;
  } cases[] = {
      {"403 code", CannedResponse::json(403, R"({"code":"SSO_REQUIRED"})"), kSso},
      {"403 word", CannedResponse::json(403, R"({"message":"This domain uses SSO."})"), kSso},
      {"403 other", CannedResponse::json(403, R"({"message":"Blocked"})"), kLinkNotSent},
      {"403 not json", CannedResponse::text(403, "SSO"), kLinkNotSent},
      {"400", CannedResponse::json(400, R"({"code":"SSO_REQUIRED"})"), kLinkNotSent},
      {"301", CannedResponse::redirect(301, "https://auth.qova.test/auth/magic-link"), kLinkNotSent},
      {"429", CannedResponse::status_only(429), kRateLimited},
      {"503", CannedResponse::status_only(503), kServerTrouble},
  };
  for (const auto& c : cases) {
    auth_host_->answer_next("/auth/magic-link", c.answer);
    EXPECT_EQ(failure("auth_request_magic_link", request_args()), c.sentence) << c.name;
  }
  // Eight rows must make eight requests. A followed 301 points back at this same path and would
  // raise the count, as would a retry after 429 or 503.
  EXPECT_EQ(auth_host_->count("/auth/magic-link"), std::size(cases));
}

TEST_F(MagicLink, ALinkSignsInWithTheAddressTheHostNames) {
  auth_host_->add_magic_link("link-1", "user-1", "ada@example.com");
  Json result = value("auth_magic_link", link_args());
  ASSERT_TRUE(result.is_object()) << result.dump();
  // ordered_json keeps insertion order, so comparing the dumps also checks that apiKey comes
  // before uid.
  EXPECT_EQ(result.dump(), Json({{"apiKey", firebase_->last_id_token()}, {"uid", "user-1"}}).dump());
  auto sent = auth_host_->requests("/auth/magic-link/verify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"token":"link-1"})");
  EXPECT_EQ(read_native_session(*keychain_).value().value().uid, "user-1");
  // The address in the verify reply wins over the one in the fetched profile, while the profile
  // file below keeps its own.
  EXPECT_EQ(read_email(), "ada@example.com");
  EXPECT_EQ(read_owned_profile("user-1"), (Json{{"email", "profile@example.com"}, {"ownerUid", "user-1"}}));
}

TEST_F(MagicLink, WithoutAnAddressInTheReplyTheProfileGivesIt) {
  firebase_->add_custom_token("ct-1", "user-1");
  // Four ways for a reply to lack a usable address: no list, an empty list, an address that is not
  // a string, and an object where an array is expected. None of them may fail the sign-in.
  const char* replies[] = {
      R"({"signInToken":"ct-1"})",
      R"({"signInToken":"ct-1","emailAddresses":[]})",
      R"({"signInToken":"ct-1","emailAddresses":[{"address":5}]})",
      R"({"signInToken":"ct-1","emailAddresses":{"0":{"address":"x@example.com"}}})",
  };
  for (const char* reply : replies) {
    // The old address is put back before each reply. Without this, the second round would pass on
    // the address the first one left behind.
    save_email("old@example.com");
    auth_host_->answer_next("/auth/magic-link/verify", CannedResponse::json(200, reply));
    EXPECT_EQ(value("auth_magic_link", link_args())["uid"], "user-1") << reply;
    EXPECT_EQ(read_email(), "profile@example.com") << reply;
  }
}

TEST_F(MagicLink, RefusedOrUnusableLinksFailWithoutFirebase) {
  // A 403 with the SSO code gets the general failure here, unlike when a link is requested. The
  // last two rows separate a body that can't be parsed from a valid one that has no sign-in token.
  const struct {
    const char* name;
    std::optional<CannedResponse> answer;  // none: the fake's own 400 for an unknown link
    const char* sentence;
  } cases[] = {
      {"unknown link", std::nullopt, kBadLink},
      {"410", CannedResponse::json(410, R"({"message":"Expired"})"), kBadLink},
      {"401", CannedResponse::status_only(401), kSignInFailedText},
      {"403 sso", CannedResponse::json(403, R"({"code":"SSO_REQUIRED"})"), kSignInFailedText},
      {"307", CannedResponse::redirect(307, "https://auth.qova.test/auth/magic-link/verify"), kSignInFailedText},
      {"429", CannedResponse::status_only(429), kRateLimited},
      {"502", CannedResponse::status_only(502), kServerTrouble},
      {"not json", CannedResponse::text(200, "ok"), kUnreadable},
      {"address only", CannedResponse::json(200, R"({"emailAddresses":[{"address":"ada@example.com"}]})"), kNoToken},
  };
  for (const auto& c : cases) {
    // With nothing queued, the fake judges the token itself and refuses it, since "no-such-link"
    // was never registered.
    if (c.answer) auth_host_->answer_next("/auth/magic-link/verify", *c.answer);
    EXPECT_EQ(failure("auth_magic_link", link_args("no-such-link")), c.sentence) << c.name;
  }
  // No row yields a usable sign-in token, so Firebase must not have been asked, and neither a
  // keychain record nor an address file may exist.
  EXPECT_EQ(firebase_->custom_token_count(), 0u);
  EXPECT_FALSE(record());
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
