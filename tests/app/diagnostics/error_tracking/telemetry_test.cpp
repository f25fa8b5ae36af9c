#include "src/diagnostics/error_tracking/telemetry.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/diagnostics/error_tracking/client.h"

namespace et = qova_desktop_app_lib::error_tracking;
namespace cmd = qova_desktop_app_lib::commands;
using namespace std::chrono_literals;

namespace {

// Runs a row on `telemetry`, the state its call borrows.
cmd::Answer call_on(const std::shared_ptr<et::Telemetry>& telemetry, const char* name, cmd::Json args) {
  cmd::Table table;
  et::register_commands(table);
  const auto* row = table.find(name);
  EXPECT_NE(row, nullptr);
  EXPECT_EQ(row->lane, cmd::Lane::Main);
  cmd::StateRegistry states;
  if (telemetry) states.manage(telemetry);
  return row->body(cmd::Call(name, std::move(args), "main", &states));
}

struct Rows : ::testing::Test {
  std::shared_ptr<et::Telemetry> telemetry = std::make_shared<et::Telemetry>();  // this test's own
  cmd::Answer call(const char* name, cmd::Json args) { return call_on(telemetry, name, std::move(args)); }
};

}  // namespace

TEST(Telemetry, LatchWaitsUntilOpenedOrTimedOut) {
  et::SignInLatch latch;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(latch.wait(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);  // later, so the wait is woken rather than finding it open
    latch.open();
  });
  EXPECT_TRUE(latch.wait(10s));
  opener.join();
  EXPECT_TRUE(latch.wait(0ms));
}

// The latch opens with the first user and stays open after sign-out: a
// 45 s wait then returns at once.
TEST_F(Rows, FirstSignInOpensWithAUserAndStaysOpen) {
  ASSERT_TRUE(call("set_telemetry_user", {{"userId", nullptr}}).has_value());
  EXPECT_FALSE(telemetry->first_sign_in().is_open()) << "no user is no sign-in";
  ASSERT_TRUE(call("set_telemetry_user", {{"userId", "u-1"}}).has_value());
  EXPECT_TRUE(telemetry->first_sign_in().is_open());
  ASSERT_TRUE(call("set_telemetry_user", {{"userId", nullptr}}).has_value());
  EXPECT_FALSE(telemetry->user().has_value());
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(telemetry->first_sign_in().wait(45s));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
}

// The rows work on the telemetry their call borrows, and nothing else:
// without one they fail with a sentence and the application's is untouched.
TEST(Telemetry, RowsChangeOnlyTheTelemetryTheyBorrow) {
  const auto before = et::telemetry().user();
  for (const char* name : {"set_telemetry_user", "set_telemetry_dev_mode"}) {
    auto none = call_on(nullptr, name, {{"userId", "u-x"}, {"dev", true}});
    ASSERT_FALSE(none.has_value()) << name;
    EXPECT_NE(none.error().message.find("telemetry"), std::string::npos) << none.error().message;
  }
  auto own = std::make_shared<et::Telemetry>();
  ASSERT_TRUE(call_on(own, "set_telemetry_user", {{"userId", "u-own"}}).has_value());
  ASSERT_TRUE(call_on(own, "set_telemetry_dev_mode", {{"dev", true}}).has_value());
  EXPECT_EQ(own->user(), (et::TelemetryUser{"u-own", std::nullopt, std::nullopt}));
  EXPECT_STREQ(own->environment_name(), "staging");
  EXPECT_EQ(et::telemetry().user(), before);
  EXPECT_STREQ(et::environment_name(), "production");
}

TEST_F(Rows, SetTelemetryUserStoresOrClears) {
  ASSERT_TRUE(call("set_telemetry_user", {{"userId", "u-7"}, {"emailHash", "h"}, {"orgId", "o"}}).has_value());
  EXPECT_EQ(telemetry->user(), (et::TelemetryUser{"u-7", "h", "o"}));

  ASSERT_TRUE(call("set_telemetry_user", {{"userId", ""}, {"orgId", nullptr}}).has_value());
  EXPECT_EQ(telemetry->user(), (et::TelemetryUser{"", std::nullopt, std::nullopt}));

  // No user id: cleared, the other arguments ignored.
  ASSERT_TRUE(call("set_telemetry_user", {{"userId", nullptr}, {"orgId", "o-2"}}).has_value());
  EXPECT_FALSE(telemetry->user().has_value());
  ASSERT_TRUE(call("set_telemetry_user", cmd::Json::object()).has_value());
  EXPECT_FALSE(telemetry->user().has_value());
}

TEST_F(Rows, CommandsRefuseWrongTypes) {
  auto bad_dev = call("set_telemetry_dev_mode", {{"dev", "yes"}});
  ASSERT_FALSE(bad_dev.has_value());
  EXPECT_NE(bad_dev.error().message.find("set_telemetry_dev_mode"), std::string::npos);
  EXPECT_FALSE(call("set_telemetry_dev_mode", cmd::Json::object()).has_value());
  EXPECT_FALSE(call("set_telemetry_user", {{"userId", 5}}).has_value());
  EXPECT_FALSE(call("set_telemetry_user", {{"userId", "u"}, {"emailHash", true}}).has_value());

  auto ok = call("set_telemetry_dev_mode", {{"dev", true}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(std::get<cmd::Json>(ok->value).is_null());
  EXPECT_STREQ(telemetry->environment_name(), "staging");
  ASSERT_TRUE(call("set_telemetry_dev_mode", {{"dev", false}}).has_value());
  EXPECT_STREQ(telemetry->environment_name(), "production");
}

TEST(ScrubEvent, SetsEnvironmentUserTagAndRedactsTexts) {
  et::Telemetry telemetry;  // signed out, production
  et::Event e;
  e.user = et::Json{{"id", "kept"}};
  e.message = "call with Bearer abc";
  e.exceptions.push_back({"T", std::string("mail a@b.io"), std::nullopt, {}});
  e.exceptions.push_back({"U", std::nullopt, std::nullopt, {}});
  e.breadcrumbs.push_back({qova::base::now(), "http", std::string("api_AAAAAAAAAAAAAAAA"), et::Level::Info});
  auto out = et::scrub_event_with(e, telemetry);
  EXPECT_EQ(out.environment, "production");
  EXPECT_EQ(*out.user, (et::Json{{"id", "kept"}}));  // no stored user: untouched
  EXPECT_FALSE(out.tags.contains("orgId"));
  EXPECT_EQ(out.message, "call with [redacted]");
  EXPECT_EQ(out.exceptions[0].value, "mail [redacted]");
  EXPECT_FALSE(out.exceptions[1].value.has_value());
  EXPECT_EQ(out.breadcrumbs[0].message, "[redacted]");

  telemetry.set_user(et::TelemetryUser{"u-9", std::nullopt, std::nullopt});
  telemetry.set_dev_mode(true);
  out = et::scrub_event_with(e, telemetry);
  EXPECT_EQ(out.environment, "staging");
  EXPECT_EQ(*out.user, (et::Json{{"id", "u-9"}}));
  EXPECT_FALSE(out.tags.contains("orgId"));

  telemetry.set_user(et::TelemetryUser{"u-9", "eh", "org-1"});
  out = et::scrub_event_with(e, telemetry);
  EXPECT_EQ(*out.user, (et::Json{{"id", "u-9"}, {"email_hash", "eh"}}));
  EXPECT_EQ(out.tags.at("orgId"), "org-1");
}
