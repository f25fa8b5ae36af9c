/*
 * Tests how a profile fetch turns into a session verdict and a cached profile file. The pure
 * mapping from reply to verdict is checked first, then the fetch itself against a fake auth host,
 * and last the two commands built on it. Those commands first need a bearer from the stored
 * session, which may take a Firebase refresh, and then ask the host for the profile. The cache on
 * disk is shared state: a good reply rewrites it, and a failed one must leave it as it was.
 */
#include "src/accounts/auth/profile.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using auth_test::kNow;
using qova::peers::CannedResponse;
using qova::peers::FirebasePeer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(VerdictForStatus, OnlyA401OrAnOldKeysMissingUserIsInvalid) {
  // Offline is the answer in doubt, since Invalid tells the caller that the session is dead. A 401
  // is Invalid for any bearer. A 404 is Invalid just when the bearer starts with lower-case "api_"
  // and the body is JSON whose message contains "not found" in any case. So the same 404 with a
  // JWT, with "API_x", with the words under error, or as plain text stays Offline.
  const struct {
    bool received;
    int status;
    const char* body;
    const char* bearer;
    SessionVerdict verdict;
  } cases[] = {
      {false, 0, "", "eyJ.x.y", SessionVerdict::Offline},
      {true, 200, "", "eyJ.x.y", SessionVerdict::Valid},
      {true, 204, "", "eyJ.x.y", SessionVerdict::Valid},
      {true, 299, "", "eyJ.x.y", SessionVerdict::Valid},
      {true, 401, "", "eyJ.x.y", SessionVerdict::Invalid},
      {true, 403, "", "eyJ.x.y", SessionVerdict::Offline},
      {true, 500, "", "eyJ.x.y", SessionVerdict::Offline},
      {true, 302, "", "eyJ.x.y", SessionVerdict::Offline},
      {true, 404, R"({"message":"User not found"})", "eyJ.x.y", SessionVerdict::Offline},
      {true, 404, R"({"message":"User NOT FOUND"})", "api_live_1", SessionVerdict::Invalid},
      {true, 404, R"({"message":"profile not found for key"})", "api_x", SessionVerdict::Invalid},
      {true, 404, R"({"message":"Not here"})", "api_x", SessionVerdict::Offline},
      {true, 404, R"({"error":"not found"})", "api_x", SessionVerdict::Offline},
      {true, 404, "not found", "api_x", SessionVerdict::Offline},
      {true, 404, R"({"message":"not found"})", "API_x", SessionVerdict::Offline},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict_for_status(c.received, static_cast<std::uint16_t>(c.status), c.body, c.bearer), c.verdict)
        << c.status << " " << c.body << " " << c.bearer;
  // These names are the texts that verify_session answers with, so changing one changes what its
  // caller receives.
  EXPECT_EQ(verdict_name(SessionVerdict::Valid), "valid");
  EXPECT_EQ(verdict_name(SessionVerdict::Invalid), "invalid");
  EXPECT_EQ(verdict_name(SessionVerdict::Offline), "offline");
}

class Profile : public auth_test::AuthCommandsFixture {
 protected:
  void SetUp() override {
    AuthCommandsFixture::SetUp();
    firebase_->add_refresh_token("rt-1", "user-1");
  }
  // The token's subject matches the owner passed in fetch(), so the tests run with a bearer and a
  // cache owner that agree.
  const std::string token_ = FirebasePeer::make_id_token({{"sub", "user-1"}});
  SessionVerdict fetch(std::optional<std::string> fallback = std::nullopt) {
    return fetch_and_save_profile(fallback, token_, "https://auth.qova.test", "user-1");
  }
  // Returns the raw file text, so the comparisons also catch a change in key order or formatting.
  std::string profile_text() const { return read_text(sign_in_dir() / "profile.json"); }
};

TEST_F(Profile, TheFetchSendsTheBearerAndCachesTheOwnedProfile) {
  auth_host_->set_profile("user-1", Json{{"email", "ada@example.com"}, {"avatarUrl", "https://a/own.png"}});
  // Both a cached avatar and a fallback are on offer here, and the avatar in the fetched profile
  // must win over them.
  save_profile(Json{{"ownerUid", "user-1"}, {"avatarUrl", "https://a/old.png"}});
  EXPECT_EQ(fetch("https://a/fallback.png"), SessionVerdict::Valid);
  auto sent = auth_host_->requests("/profile");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token_);
  EXPECT_FALSE(sent[0].has_header("x-qova-client"));
  // ownerUid is not part of the reply. It is added last, and it decides later whose cached profile
  // this is.
  EXPECT_EQ(profile_text(), R"({"email":"ada@example.com","avatarUrl":"https://a/own.png","ownerUid":"user-1"})");
}

TEST_F(Profile, AMissingAvatarComesFromTheCachedProfileThenTheFallback) {
  // A fetched avatar that is missing or empty is replaced from the cache first, then from the
  // fallback. The cache helps only if its ownerUid matches: with user-2's profile on disk, the
  // fallback is stored. An empty avatar in a matching cache is still taken and hides the fallback.
  // With no source at all, the fetched value 5 stays as it is. A host-supplied ownerUid is
  // overwritten, and an array is stored as it came because it can hold neither key.
  const struct {
    const char* name;
    std::optional<Json> cached;
    Json fetched;
    std::optional<std::string> fallback;
    Json stored;
  } cases[] = {
      {"cached wins", Json{{"ownerUid", "user-1"}, {"avatarUrl", "https://a/old.png"}}, Json{{"n", 1}},
       "https://a/fb.png", Json{{"n", 1}, {"avatarUrl", "https://a/old.png"}, {"ownerUid", "user-1"}}},
      {"empty fetched avatar is none", Json{{"ownerUid", "user-1"}, {"avatarUrl", "https://a/old.png"}},
       Json{{"avatarUrl", ""}}, std::nullopt, Json{{"avatarUrl", "https://a/old.png"}, {"ownerUid", "user-1"}}},
      {"empty cached avatar is taken", Json{{"ownerUid", "user-1"}, {"avatarUrl", ""}}, Json{{"n", 1}},
       "https://a/fb.png", Json{{"n", 1}, {"avatarUrl", ""}, {"ownerUid", "user-1"}}},
      {"another user's avatar is not", Json{{"ownerUid", "user-2"}, {"avatarUrl", "https://a/b.png"}}, Json{{"n", 1}},
       "https://a/fb.png", Json{{"n", 1}, {"avatarUrl", "https://a/fb.png"}, {"ownerUid", "user-1"}}},
      {"no avatar at all", std::nullopt, Json{{"avatarUrl", 5}}, std::nullopt,
       Json{{"avatarUrl", 5}, {"ownerUid", "user-1"}}},
      {"ownerUid is overwritten", std::nullopt, Json{{"ownerUid", "user-9"}}, std::nullopt,
       Json{{"ownerUid", "user-1"}}},
      {"an array is cached unchanged", Json{{"ownerUid", "user-1"}, {"avatarUrl", "https://a/old.png"}},
       Json::array({1, 2}), "https://a/fb.png", Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    // Clearing first keeps the profile stored by one row from serving as the cached avatar of the
    // next.
    clear_profile();
    if (c.cached) save_profile(*c.cached);
    auth_host_->answer_next("/profile", CannedResponse::json(200, c.fetched.dump()));
    EXPECT_EQ(fetch(c.fallback), SessionVerdict::Valid) << c.name;
    EXPECT_EQ(profile_text(), c.stored.dump()) << c.name;
  }
}

TEST_F(Profile, FailedFetchesKeepTheCacheAndGiveTheirVerdicts) {
  const std::string cached = R"({"ownerUid":"user-1","email":"old@example.com"})";
  // The verdict follows the status, so a 200 with an unreadable body is still Valid, yet that body
  // must not replace the cache. The redirect counts as Offline and is not followed to a login
  // page.
  const struct {
    const char* name;
    CannedResponse answer;
    SessionVerdict verdict;
  } cases[] = {
      {"200 not json", CannedResponse::text(200, "<html>"), SessionVerdict::Valid},
      {"401", CannedResponse::status_only(401), SessionVerdict::Invalid},
      {"403", CannedResponse::status_only(403), SessionVerdict::Offline},
      {"500", CannedResponse::status_only(500), SessionVerdict::Offline},
      {"404 with a JWT", CannedResponse::json(404, R"({"message":"User not found"})"), SessionVerdict::Offline},
      {"302", CannedResponse::redirect(302, "https://auth.qova.test/login"), SessionVerdict::Offline},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each row, so a row that damaged it can't affect the next one.
    write_text(sign_in_dir() / "profile.json", cached);
    auth_host_->answer_next("/profile", c.answer);
    EXPECT_EQ(fetch(), c.verdict) << c.name;
    EXPECT_EQ(profile_text(), cached) << c.name;
  }

  // A key of earlier versions whose user is gone.
  auth_host_->answer_next("/profile", CannedResponse::json(404, R"({"message":"User Not Found"})"));
  EXPECT_EQ(fetch_and_save_profile(std::nullopt, "api_live_1", "https://auth.qova.test", "user-1"),
            SessionVerdict::Invalid);
  // The same words as plain text are not read as a message, so even this kind of key gets Offline.
  auth_host_->answer_next("/profile", CannedResponse::text(404, "User not found"));
  EXPECT_EQ(fetch_and_save_profile(std::nullopt, "api_live_1", "https://auth.qova.test", "user-1"),
            SessionVerdict::Offline);

  // No answer, and a bearer that would travel without TLS.
  auth_host_unreachable();
  EXPECT_EQ(fetch_and_save_profile(std::nullopt, token_, "https://auth.down.qova.test", "user-1"),
            SessionVerdict::Offline);
  // Earlier calls in this test have already reached the host, so the check is that the number does
  // not grow.
  const auto before = auth_hosts_->request_count();
  EXPECT_EQ(fetch_and_save_profile(std::nullopt, token_, "http://auth.qova.test", "user-1"), SessionVerdict::Offline);
  EXPECT_EQ(auth_hosts_->request_count(), before);
  EXPECT_EQ(profile_text(), cached);
}

TEST_F(Profile, VerifySessionMapsTheSessionAndTheFetch) {
  // With no session stored, the command fails with an error. The three verdicts are kept for
  // sessions that exist.
  EXPECT_EQ(failure("verify_session", Json{{"dev", false}}), "Not signed in");

  store(stored_session());
  // This reply meets the token refresh, which comes before the profile fetch. A 400 there means
  // Invalid and a 503 means Offline, and the zero count below shows that the host was not asked in
  // either case.
  firebase_->answer_next(CannedResponse::status_only(400));
  EXPECT_EQ(value("verify_session", Json{{"dev", false}}), Json("invalid"));
  firebase_->answer_next(CannedResponse::status_only(503));
  EXPECT_EQ(value("verify_session", Json{{"dev", false}}), Json("offline"));
  EXPECT_EQ(auth_host_->count("/profile"), 0u);

  auth_host_->set_profile("user-1", Json{{"email", "ada@example.com"}});
  EXPECT_EQ(value("verify_session", Json{{"dev", true}}), Json("valid"));
  auto sent = auth_host_->requests("/profile");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("host"), "auth.dev.qova.test");
  // The bearer is the ID token Firebase issued last, which ties the fetch to the refresh that has
  // just succeeded.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + firebase_->last_id_token());
  EXPECT_EQ(read_owned_profile("user-1"), (Json{{"email", "ada@example.com"}, {"ownerUid", "user-1"}}));

  auth_host_->answer_next("/profile", CannedResponse::status_only(401));
  EXPECT_EQ(value("verify_session", Json{{"dev", false}}), Json("invalid"));
  EXPECT_TRUE(record());  // the verdict is the web client's to act on

  firebase_->server().stop();
  // The cached token would otherwise spare the refresh. Dropping it forces a call to the stopped
  // Firebase server, and no answer must give Offline, not Invalid.
  state_->cache(std::nullopt);
  EXPECT_EQ(value("verify_session", Json{{"dev", false}}), Json("offline"));
}

TEST_F(Profile, RefreshProfileAnswersTheCachedProfile) {
  EXPECT_EQ(failure("refresh_profile", Json{{"dev", false}}), "Not signed in");

  store(stored_session());
  auth_host_->answer_next("/profile", CannedResponse::status_only(503));
  // The fetch failed and no profile is cached, so there is nothing to answer with.
  EXPECT_EQ(failure("refresh_profile", Json{{"dev", false}}), "Profile fetch failed");

  save_profile(Json{{"ownerUid", "user-1"}, {"email", "old@example.com"}});
  // The same 503 now succeeds with the cached profile, so a caller can't tell from the answer
  // alone whether it is fresh.
  auth_host_->answer_next("/profile", CannedResponse::status_only(503));
  EXPECT_EQ(value("refresh_profile", Json{{"dev", false}}),
            (Json{{"ownerUid", "user-1"}, {"email", "old@example.com"}}));

  auth_host_->set_profile("user-1", Json{{"email", "new@example.com"}});
  EXPECT_EQ(value("refresh_profile", Json{{"dev", false}}),
            (Json{{"email", "new@example.com"}, {"ownerUid", "user-1"}}));

  firebase_->answer_next(CannedResponse::status_only(401));
  // Without a cached token the command has to refresh, and the queued 401 meets that refresh. The
  // error is returned although a profile for user-1 is on disk: the cache covers a failed fetch,
  // not a refused session.
  state_->cache(std::nullopt);
  EXPECT_EQ(failure("refresh_profile", Json{{"dev", false}}), "Your session has expired. Sign in again.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
