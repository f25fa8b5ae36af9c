/*
 * Checks the command layer of the browser sign-ins without a browser or a fake server: which rows
 * are registered, how JSON arguments become config structs, and how answers and errors come back.
 * The tests that need commands fill a fresh table, look up a row by name and call its body
 * directly with a Call, so the lane is compared as data and schedules nothing. The cancel test
 * also registers an attempt in the registry that oauth::sign_in_cancels() returns, which is where
 * the command's body finds it.
 */
#include "src/accounts/auth/browser_sign_in_commands.h"

#include <gtest/gtest.h>

#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::auth {
namespace {

using commands::Call;
using commands::Json;

// The size check catches a command too many and the lookups catch one that is missing or renamed,
// so a new command needs a row here.
TEST(BrowserSignInCommands, RegistersEachCommandWithHowItRuns) {
  commands::Table table;
  register_browser_sign_in_commands(table);
  const std::vector<std::pair<std::string, commands::Lane>> rows = {
      {"google_sign_in", commands::Lane::Async}, {"microsoft_sign_in", commands::Lane::Async},
      {"apple_sign_in", commands::Lane::Async},  {"sso_discover", commands::Lane::Async},
      {"sso_sign_in", commands::Lane::Async},    {"cancel_oauth_sign_in", commands::Lane::Main},
  };
  EXPECT_EQ(table.size(), rows.size());
  for (const auto& [name, runs] : rows) {
    const auto* row = table.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->lane, runs) << name;
  }
}

TEST(BrowserSignInCommands, ConfigsDecodeFromObjectsOrArrays) {
  // The unknown key `x` is ignored; extra fields do not make an object invalid.
  auto google = commands::Decode<GoogleConfig>::from(Json::parse(R"({"clientId":"c","firebaseApiKey":"k","x":1})"));
  ASSERT_TRUE(google);
  EXPECT_EQ(google->client_id, "c");
  EXPECT_EQ(google->firebase_api_key, "k");
  // In the array form the position decides the field. An empty string decodes like any other,
  // since whether a sign-in is configured is decided later, by the sign-in itself.
  auto ms = commands::Decode<MicrosoftConfig>::from(Json::parse(R"(["c2",""])"));
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->client_id, "c2");
  EXPECT_EQ(ms->firebase_api_key, "");
  auto apple = commands::Decode<AppleConfig>::from(Json::parse(R"(["svc"])"));
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->services_id, "svc");

  // The texts are compared whole. They name the field as spelled in the JSON, not as the C++
  // member.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"clientId":"c"})", "missing field `firebaseApiKey`"},
      {R"({"clientId":5,"firebaseApiKey":"k"})", "invalid type: integer `5`, expected a string"},
      {R"(["c"])", "invalid length 1, expected struct GoogleConfig with 2 elements"},
      {R"("c")", "invalid type: string \"c\", expected struct GoogleConfig"},
  };
  for (const auto& [text, message] : refused) {
    auto r = commands::Decode<GoogleConfig>::from(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  auto no_key = commands::Decode<AppleConfig>::from(Json::parse(R"({"services":"x"})"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "missing field `servicesId`");
}

TEST(BrowserSignInCommands, CancelCommandAnswersWhetherAWaitWasCancelled) {
  commands::Table table;
  register_browser_sign_in_commands(table);
  const auto* cancel = table.find("cancel_oauth_sign_in");
  ASSERT_NE(cancel, nullptr);
  // `reg` stays in scope to the end, so the slot is not given up by the test while the command is
  // called.
  auto reg = oauth::sign_in_cancels().register_attempt(std::string("cmd-attempt"));
  ASSERT_TRUE(reg);
  auto answer = cancel->body(Call("cancel_oauth_sign_in", Json{{"attemptId", "cmd-attempt"}}, "main"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Json>(answer->value), Json(true));
  EXPECT_TRUE(reg->second.completed());
  // The first cancel has used up the wait, so the same id now answers false, which is an answer
  // and not an error.
  answer = cancel->body(Call("cancel_oauth_sign_in", Json{{"attemptId", "cmd-attempt"}}, "main"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Json>(answer->value), Json(false));
  auto missing = cancel->body(Call("cancel_oauth_sign_in", Json::object(), "main"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `attemptId` for command `cancel_oauth_sign_in`: command cancel_oauth_sign_in missing "
            "required key attemptId");
}

TEST(BrowserSignInCommands, AnUnconfiguredSignInIsRefusedThroughTheCommand) {
  commands::Table table;
  register_browser_sign_in_commands(table);
  auto answer = table.find("google_sign_in")
                    ->body(Call("google_sign_in",
                                Json{{"config", {{"clientId", ""}, {"firebaseApiKey", "k"}}}, {"dev", false}}, "main"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Google sign-in isn't configured yet. Add the Google client ID and Firebase key.");
  // "x" has no domain, so the answer is false without a request.
  auto sso = table.find("sso_discover")->body(Call("sso_discover", Json{{"email", "x"}, {"dev", false}}, "main"));
  ASSERT_TRUE(sso);
  EXPECT_EQ(std::get<Json>(sso->value), Json(false));
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
