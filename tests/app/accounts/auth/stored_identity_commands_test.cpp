/*
 * Runs the stored-identity commands through the table they register in, against an in-memory
 * keychain, local files and a fake Firebase server. The API key and session commands may refresh
 * the ID token and then answer from the cache. The email and profile commands read the disk, and
 * the profile is also checked against the stored user. Tests put records and files in place, then
 * count refreshes or look at the files to see where an answer came from.
 */
#include "src/accounts/auth/stored_identity_commands.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "src/accounts/auth/identity_files.h"

namespace qova_desktop_app_lib::auth {
namespace {

using commands::Call;
using commands::Json;
using qova::peers::CannedResponse;
using Op = qova::os::MemoryKeychain::Op;
namespace fs = std::filesystem;

class StoredIdentityCommands : public auth_test::AuthPeersFixture {
 protected:
  void SetUp() override {
    AuthPeersFixture::SetUp();
    register_commands(table_);
    firebase_->add_refresh_token("rt-1", "user-1");
  }
  // Runs the row's body directly on the test's thread, whatever its lane says, and with no
  // arguments. An unknown name becomes an ordinary failure instead of a null pointer access.
  commands::Answer call(const char* name) {
    const commands::Command* row = table_.find(name);
    if (!row) return qova::base::fail(std::string("no row ") + name);
    return row->body(Call(name, Json::object(), "launcher"));
  }
  Json value(const char* name) {
    auto a = call(name);
    if (!a) return Json("failed: " + a.error().message);
    return std::get<Json>(a->value);
  }
  std::string failure(const char* name) {
    auto a = call(name);
    return a ? "succeeded" : a.error().message;
  }
  commands::Table table_;
};

TEST_F(StoredIdentityCommands, TheModuleRowsAndHowTheyRun) {
  // Both the names and their order are compared, so a new command needs its place here, and it
  // must be Async unless it is added to the exception below.
  EXPECT_EQ(table_.names(),
            (std::vector<std::string>{"get_stored_email", "get_stored_api_key", "get_stored_session",
                                      "get_stored_profile", "auth_send_otp", "auth_login", "auth_request_magic_link",
                                      "auth_magic_link", "auth_register_session", "verify_session", "refresh_profile",
                                      "auth_sign_out", "auth_abort_login", "apple_sign_in", "cancel_oauth_sign_in",
                                      "sso_sign_in", "sso_discover", "microsoft_sign_in", "google_sign_in"}));
  // Only cancel_oauth_sign_in runs on the main thread.
  for (const auto& n : table_.names())
    EXPECT_EQ(table_.find(n)->lane, n == "cancel_oauth_sign_in" ? commands::Lane::Main : commands::Lane::Async) << n;
}

TEST_F(StoredIdentityCommands, ApiKeyRefreshesOnceAfterARestartThenComesFromTheCache) {
  // The stored record has no ID token, so the first call has to refresh. The second returns the
  // same token from the cache, and the count stays at 1.
  store(stored_session());
  Json first = value("get_stored_api_key");
  EXPECT_EQ(first, Json(firebase_->last_id_token()));
  EXPECT_EQ(firebase_->refresh_count(), 1u);
  EXPECT_EQ(value("get_stored_api_key"), first);
  EXPECT_EQ(firebase_->refresh_count(), 1u);
}

TEST_F(StoredIdentityCommands, ApiKeyFailuresAreTheSessionSentences) {
  store(stored_session());
  const auto before = record();
  const std::pair<int, const char*> cases[] = {
      {400, "Your session has expired. Sign in again."},
      {401, "Your session has expired. Sign in again."},
      {403, "Your session has expired. Sign in again."},
      {500, "Couldn't reach Qova. Check your connection and try again."},
  };
  // A refused refresh reads as an expired session, a server error as a connection problem. Neither
  // removes the record, so a temporary fault doesn't sign the user out.
  for (const auto& [status, sentence] : cases) {
    firebase_->answer_next(CannedResponse::status_only(status));
    EXPECT_EQ(failure("get_stored_api_key"), sentence) << status;
    EXPECT_EQ(record(), before) << status;
  }
  firebase_->server().stop();
  EXPECT_EQ(failure("get_stored_api_key"), "Couldn't reach Qova. Check your connection and try again.");
  EXPECT_EQ(record(), before);
}

TEST_F(StoredIdentityCommands, SessionPairsTheKeyWithTheStoredEmail) {
  store(stored_session());
  Json s = value("get_stored_session");
  ASSERT_TRUE(s.is_object()) << s.dump();
  EXPECT_EQ(s.dump(), Json({{"apiKey", firebase_->last_id_token()}, {"email", nullptr}, {"uid", "user-1"}}).dump());

  save_email(" ada@example.com\n");
  EXPECT_EQ(value("get_stored_session").dump(),
            Json({{"apiKey", firebase_->last_id_token()}, {"email", "ada@example.com"}, {"uid", "user-1"}}).dump());
}

TEST_F(StoredIdentityCommands, SessionWhileSignedOutClearsTheSideFiles) {
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "user-1"}});
  EXPECT_EQ(failure("get_stored_session"), "Not signed in");
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
  EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json"));
  EXPECT_EQ(value("get_stored_email"), Json(nullptr));
}

TEST_F(StoredIdentityCommands, ProfileComesFromDiskForTheStoredUserWithoutRefreshing) {
  const Json profile{{"email", "ada@example.com"}, {"ownerUid", "user-1"}, {"avatarUrl", "https://a/x.png"}};
  save_profile(profile);
  EXPECT_EQ(value("get_stored_profile"), Json(nullptr));  // no session, even with the file
  // Unlike get_stored_session, a profile read while signed out leaves the file alone.
  EXPECT_TRUE(fs::exists(sign_in_dir() / "profile.json"));

  store(stored_session());
  // With the server down, the answer can't depend on a refresh. The read also leaves the cache
  // empty.
  firebase_->server().stop();
  EXPECT_EQ(value("get_stored_profile"), profile);
  EXPECT_EQ(firebase_->refresh_count(), 0u);
  EXPECT_FALSE(state_->cached());

  // Null stands for several reasons here: a profile of another owner, a keychain that can't be
  // read, and a session record that is valid JSON but not an object.
  save_profile(Json{{"ownerUid", "user-2"}});
  EXPECT_EQ(value("get_stored_profile"), Json(nullptr));
  save_profile(profile);
  keychain_->fail(Op::Read, "locked");
  EXPECT_EQ(value("get_stored_profile"), Json(nullptr));
  keychain_->fail(Op::Read, std::nullopt);
  keychain_->plant(auth::kKeychainService, auth::kSessionAccount, "[]");
  EXPECT_EQ(value("get_stored_profile"), Json(nullptr));
}

TEST_F(StoredIdentityCommands, EmailIsWhatTheFileHolds) {
  EXPECT_EQ(value("get_stored_email"), Json(nullptr));
  save_email("ada@example.com");
  EXPECT_EQ(value("get_stored_email"), Json("ada@example.com"));
  // The email needs no session, so the keychain is not touched.
  EXPECT_EQ(keychain_->calls(), 0u);
  write_text(sign_in_dir() / "email", " \n");
  EXPECT_EQ(value("get_stored_email"), Json(nullptr));
}

TEST_F(StoredIdentityCommands, WithoutAConfigFolderTheFileCommandsGiveNull) {
  store(stored_session());
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "user-1"}});
  // The files were written, but their folder can no longer be found. The session lives in the
  // keychain, so the uid and the key still come back, with only the email missing.
  without_config_dir();
  EXPECT_EQ(value("get_stored_email"), Json(nullptr));
  EXPECT_EQ(value("get_stored_profile"), Json(nullptr));
  Json s = value("get_stored_session");
  EXPECT_EQ(s["email"], Json(nullptr));
  EXPECT_EQ(s["uid"], Json("user-1"));
  EXPECT_TRUE(value("get_stored_api_key").is_string());
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
