#include "src/commands/commands.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::commands {
namespace {

TEST(CallDecoding, MissingAndMistypedKeysGiveTheReaderSentences) {
  Call greet("greet", Json::object(), "main");
  auto name = greet.arg<std::string>("name");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "invalid args `name` for command `greet`: command greet missing required key name");

  Call typed("greet", Json{{"name", 5}}, "main");
  EXPECT_EQ(typed.arg<std::string>("name").error().message,
            "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string");

  Call raw("greet", RawRequest{}, "main");
  EXPECT_EQ(raw.arg<std::string>("name").error().message,
            "command greet expected a value for key name but the IPC call used a bytes payload");
}

TEST(CallDecoding, OptionalKeysAndExactIntegers) {
  Call call("memory_spill_read", Json{{"model", nullptr}, {"neg", -1}, {"frac", 1.5}, {"big", 70000}}, "main");
  EXPECT_FALSE(call.opt_arg<std::string>("model").value().has_value());
  EXPECT_FALSE(call.opt_arg<std::string>("absent").value().has_value());
  EXPECT_FALSE(call.arg<std::uint64_t>("neg"));
  EXPECT_FALSE(call.arg<std::uint64_t>("frac"));
  EXPECT_FALSE(call.arg<std::uint16_t>("big"));
  EXPECT_EQ(call.arg<std::uint32_t>("big").value(), 70000u);
  EXPECT_EQ(call.arg<std::int64_t>("neg").value(), -1);
}

TEST(Table, MatchIsExactAndFirstRowWins) {
  Table table;
  EXPECT_TRUE(table.add({"greet", Lane::Main, [](const Call&) -> Answer { return Json("a"); }}));
  EXPECT_FALSE(table.add({"greet", Lane::Main, [](const Call&) -> Answer { return Json("b"); }}));
  EXPECT_EQ(table.find("Greet"), nullptr);
  ASSERT_NE(table.find("greet"), nullptr);
  Call call("greet", Json::object(), "main");
  EXPECT_EQ(std::get<Json>(table.find("greet")->body(call)->value), Json("a"));
}

}  // namespace
}  // namespace qova_desktop_app_lib::commands
