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

// A record read through its field table: by key from an object, by the
// table's order from an array, optional members after the required ones.
struct Meeting {
  std::string title;
  std::uint32_t minutes = 0;
  std::optional<std::string> room;
  std::optional<bool> remote;
};
Result<Meeting> meeting(const Json& v) {
  return decode_record(v, "Meeting", Field{"title", &Meeting::title}, Field{"minutes", &Meeting::minutes},
                       Field{"room", &Meeting::room}, Field{"remote", &Meeting::remote});
}

TEST(RecordDecoding, FieldsLandInTheirNamedMembers) {
  auto a = meeting(Json::parse(R"({"remote":true,"minutes":30,"other":1,"title":"Sync","room":null})"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->title, "Sync");
  EXPECT_EQ(a->minutes, 30u);
  EXPECT_FALSE(a->room);
  EXPECT_EQ(a->remote, true);
  auto b = meeting(Json::parse(R"(["Sync",30,"Room 4"])"));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->room, "Room 4");
  EXPECT_FALSE(b->remote);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"minutes":30})", "missing field `title`"},
      {R"({"title":"Sync"})", "missing field `minutes`"},
      {R"({"title":5,"minutes":-1})", "invalid type: integer `5`, expected a string"},
      {R"({"title":"Sync","minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"title":"Sync","minutes":1,"remote":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["Sync"])", "invalid length 1, expected struct Meeting with 2 to 4 elements"},
      {R"(["Sync",1,null,true,5])", "invalid length 5, expected struct Meeting with 2 to 4 elements"},
      {R"("Sync")", "invalid type: string \"Sync\", expected struct Meeting"},
  };
  for (const auto& c : cases) {
    auto r = meeting(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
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
