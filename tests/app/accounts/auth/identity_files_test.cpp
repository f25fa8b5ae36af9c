/*
 * Checks the two small files that remember who is signed in, the bare email and the JSON profile,
 * in a sign-in folder that the fixture provides. Tests save through the functions and look at the
 * raw bytes and modes, or write raw text and look at what the readers make of it. Reading gives no
 * value for anything missing or malformed, and saving reports no error to its caller.
 */
#include "src/accounts/auth/identity_files.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"

namespace qova_desktop_app_lib::auth {
namespace {
namespace fs = std::filesystem;

using Json = nlohmann::ordered_json;

class IdentityFiles : public auth_test::AuthFixture {};

TEST_F(IdentityFiles, LiveInTheConfigHomeUnderTheKeychainServiceName) {
  EXPECT_EQ(data_path("email"), sign_in_dir() / "email");
  EXPECT_EQ(data_path("profile.json"), sign_in_dir() / "profile.json");
}

TEST_F(IdentityFiles, EmailIsWrittenBareAndReadTrimmed) {
  save_email("ada@example.com");
  EXPECT_EQ(read_text(sign_in_dir() / "email"), "ada@example.com");
  EXPECT_EQ(read_email(), "ada@example.com");

  // Trimming covers Unicode white space at both ends but leaves inner spaces alone, and text that
  // is blank or not UTF-8 counts as no email. The NBSP literal is split in two because a hex
  // escape takes in every hex digit that follows, and the "ada" after it consists of hex digits.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  ada@example.com \n", "ada@example.com"},
      {"\t\r\nada@example.com\r\n\n", "ada@example.com"},
      {"\xC2\xA0"
       "ada@example.com\xE3\x80\x80",
       "ada@example.com"},  // NBSP and ideographic space
      {"a b@example.com", "a b@example.com"},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"ada\xFF@example.com", std::nullopt},  // not UTF-8
  };
  for (const auto& [text, expected] : cases) {
    write_text(sign_in_dir() / "email", text);
    // Prints the text with escapes, since most of these cases differ only in characters that can't
    // be seen.
    EXPECT_EQ(read_email(), expected) << ::testing::PrintToString(text);
  }
  clear_email();
  EXPECT_FALSE(fs::exists(sign_in_dir() / "email"));
  EXPECT_EQ(read_email(), std::nullopt);
  clear_email();  // already gone: ignored
}

TEST_F(IdentityFiles, FolderAndFilesArePrivateToTheUser) {
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "u-1"}, {"apiToken", "secret"}});
  EXPECT_EQ(mode_of(sign_in_dir()), 0700u);
  EXPECT_EQ(mode_of(sign_in_dir() / "email"), 0600u);
  EXPECT_EQ(mode_of(sign_in_dir() / "profile.json"), 0600u);

  // Files and a folder left readable by an earlier version are tightened on
  // the next write.
  fs::permissions(sign_in_dir(), fs::perms(0755));
  fs::permissions(sign_in_dir() / "email", fs::perms(0644));
  save_email("bob@example.com");
  EXPECT_EQ(mode_of(sign_in_dir()), 0700u);
  EXPECT_EQ(mode_of(sign_in_dir() / "email"), 0600u);
  EXPECT_EQ(read_email(), "bob@example.com");
}

TEST_F(IdentityFiles, ProfileIsCompactAndOnlyReadForItsOwner) {
  Json profile{{"email", "ada@example.com"}, {"name", "Ada"}, {"ownerUid", "u-1"}, {"avatarUrl", "https://a/x.png"}};
  save_profile(profile);
  // The JSON type here is the ordered one, so keys are written in the order they were inserted and
  // the file can be compared byte for byte.
  EXPECT_EQ(read_text(sign_in_dir() / "profile.json"),
            R"({"email":"ada@example.com","name":"Ada","ownerUid":"u-1","avatarUrl":"https://a/x.png"})");
  EXPECT_EQ(read_owned_profile("u-1"), profile);

  struct Case {
    const char* name;
    std::string text;
    const char* uid;
  };
  // The owner must be a non-empty string equal to the uid asked for. An empty uid gets nothing
  // even though the stored owner is empty too, and the number 1 doesn't match "1". In the last row
  // a parser that keeps the last duplicate would see "u-1" and hand out the profile, so duplicates
  // have to be refused.
  const Case none[] = {
      {"another user", R"({"ownerUid":"u-1"})", "u-2"},
      {"empty uid asked", R"({"ownerUid":""})", ""},
      {"prefix of the owner", R"({"ownerUid":"u-10"})", "u-1"},
      {"owner missing", R"({"email":"a@b"})", "u-1"},
      {"owner a number", R"({"ownerUid":1})", "1"},
      {"owner null", R"({"ownerUid":null})", "u-1"},
      {"not an object", R"(["ownerUid","u-1"])", "u-1"},
      {"not JSON", "ownerUid=u-1", "u-1"},
      {"duplicate owner", R"({"ownerUid":"u-2","ownerUid":"u-1"})", "u-1"},
  };
  for (const auto& c : none) {
    write_text(sign_in_dir() / "profile.json", c.text);
    EXPECT_FALSE(read_owned_profile(c.uid)) << c.name;
  }
  clear_profile();
  EXPECT_FALSE(fs::exists(sign_in_dir() / "profile.json"));
  EXPECT_FALSE(read_owned_profile("u-1"));
}

TEST_F(IdentityFiles, WithoutAConfigFolderEverythingIsSkipped) {
  without_config_dir();
  EXPECT_FALSE(data_path("email"));
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "u-1"}});
  EXPECT_FALSE(read_email());
  EXPECT_FALSE(read_owned_profile("u-1"));
  clear_email();
  clear_profile();
  // Saving and clearing must not create the folder as a side effect either.
  EXPECT_FALSE(fs::exists(config_home_));
}

TEST_F(IdentityFiles, FailedWritesAreSilentAndLeaveWhatIsThere) {
  // The sign-in folder's place is taken by a file: nothing can be written.
  fs::create_directories(config_home_);
  // The readers and writers now look for their files below a plain file, so every open fails. The
  // saves must neither throw nor replace that file.
  write_text(sign_in_dir(), "not a folder");
  save_email("ada@example.com");
  save_profile(Json{{"ownerUid", "u-1"}});
  EXPECT_FALSE(read_email());
  EXPECT_EQ(read_text(sign_in_dir()), "not a folder");
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
