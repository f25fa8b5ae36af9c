/*
 * Checks how a command's arguments are read out of a JSON object and how each failure is worded. A
 * reader is built from the command's name and the JSON, and its errors carry both the command and
 * the key. The lookups differ in how they treat absence: `find` gives a null pointer, `require` an
 * error and `opt_arg` an empty optional. The wording chosen at construction changes the error
 * texts and also what is accepted, since the plain one refuses null and non-finite numbers where
 * the described one may not. Taking a value can alter the caller's JSON, so there the order of
 * reads matters.
 */
#include "platform/base/arg_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace qova::base {
namespace {

TEST(ArgReader, MissingAndInvalidKeysSayTheCommandAndTheKey) {
  const Json json{{"path", 3}};
  ArgReader args("plugin:fs|stat", json);
  auto missing = args.require("mode");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `mode` for command `plugin:fs|stat`: command plugin:fs|stat missing required key mode");
  // `invalid` only puts the prefix before the reason it is given, so a caller can report a check
  // of its own in the same form.
  EXPECT_EQ(args.invalid("path", "invalid type: expected a string").message,
            "invalid args `path` for command `plugin:fs|stat`: invalid type: expected a string");
}

TEST(ArgReader, NullIsAValueAndNonObjectsHaveNoKeys) {
  // A null stays visible, so that a reader can say "invalid type: null".
  const Json json{{"name", nullptr}};
  ArgReader args("greet", json);
  const Json* name = args.find("name");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->is_null());
  EXPECT_TRUE(args.require("name").has_value());
  EXPECT_EQ(args.arg<std::string>("name").error().message,
            "invalid args `name` for command `greet`: invalid type: null, expected a string");

  // An array or a string holding the text "name" still has no key of that name. Such shapes act
  // like an empty object: a required key is missing and an optional one is simply absent.
  for (const Json& shape : {Json(nullptr), Json::array({"name"}), Json("name"), Json(5)}) {
    ArgReader odd("greet", shape);
    EXPECT_EQ(odd.find("name"), nullptr) << shape.dump();
    EXPECT_EQ(odd.require("name").error().message,
              "invalid args `name` for command `greet`: command greet missing required key name");
    EXPECT_FALSE(odd.opt_arg<std::string>("name").value().has_value()) << shape.dump();
  }
}

// Flattens results of different types into text, so that one table can hold them all; "(read)"
// marks a value that was accepted.
template <class T>
std::string why(const Result<T>& r) {
  return r ? std::string("(read)") : r.error().message;
}

// One value read in both wordings: the described one names what came, the
// plain one (the plugins' page commands) only what the command wants.
TEST(ArgReader, EachWordingSaysWhyAValueDoesNotFit) {
  // NaN and infinity can be held by a Json value in memory although JSON text has no form for
  // them. `big` is 18446744073709551615, which fits an unsigned 64-bit integer but not the signed
  // one it is read as.
  const Json json{{"n", 5},
                  {"s", "x"},
                  {"f", 1.5},
                  {"big", std::numeric_limits<std::uint64_t>::max()},
                  {"neg", -3},
                  {"list", Json::array({1})},
                  {"none", nullptr},
                  {"nan", std::nan("")},
                  {"inf", std::numeric_limits<double>::infinity()}};
  const ArgReader described("greet", json);
  const ArgReader plain("plugin:fs|stat", json, ArgWording::Plain);
  struct Case {
    const char* key;
    std::string described, plain;          // as read
    std::string described_why, plain_why;  // after "invalid args `key` for command `...`: "
  };
  // An empty `described_why` means that the described wording accepts the value, as it does for
  // NaN and infinity. For `none` the two disagree on the kind of error: described calls null a
  // wrong type, plain calls the key missing. `inf` goes through `opt_arg` to show that optional
  // reads make the same check.
  const Case cases[] = {
      {"n", why(described.arg<std::string>("n")), why(plain.arg<std::string>("n")),
       "invalid type: integer `5`, expected a string", "invalid type: expected a string"},
      {"s", why(described.arg<bool>("s")), why(plain.arg<bool>("s")), "invalid type: string \"x\", expected a boolean",
       "invalid type: expected a boolean"},
      {"f", why(described.arg<std::int64_t>("f")), why(plain.arg<std::int64_t>("f")),
       "invalid type: floating point `1.5`, expected i64", "invalid type: expected a whole number"},
      {"big", why(described.arg<std::int64_t>("big")), why(plain.arg<std::int64_t>("big")),
       "invalid value: integer `18446744073709551615`, expected i64", "the number is too large"},
      {"neg", why(described.arg<std::uint32_t>("neg")), why(plain.arg<std::uint32_t>("neg")),
       "invalid value: integer `-3`, expected u32", "the number is too small"},
      {"s", why(described.arg<double>("s")), why(plain.arg<double>("s")), "invalid type: string \"x\", expected f64",
       "invalid type: expected a number"},
      {"list", why(described.arg<JsonObject>("list")), why(plain.arg<JsonObject>("list")),
       "invalid type: sequence, expected a map", "invalid type: expected an object"},
      {"none", why(described.arg<std::string>("none")), why(plain.arg<std::string>("none")),
       "invalid type: null, expected a string", "command plugin:fs|stat missing required key none"},
      {"nan", why(described.arg<double>("nan")), why(plain.arg<double>("nan")), "", "the number is not finite"},
      {"inf", why(described.opt_arg<double>("inf")), why(plain.opt_arg<double>("inf")), "", "the number is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = std::string("`") + c.key + "`";
    EXPECT_EQ(c.described,
              c.described_why.empty() ? "(read)" : "invalid args " + key + " for command `greet`: " + c.described_why);
    // There is no "(read)" branch here: the plain wording must refuse every row.
    EXPECT_EQ(c.plain, "invalid args " + key + " for command `plugin:fs|stat`: " + c.plain_why);
  }
}

TEST(ArgReader, ValuesThatFitReadAlikeInBothWordings) {
  const Json json{{"s", "x"}, {"b", true}, {"n", -7}, {"f", 2.5}, {"o", {{"a", 1}}}, {"none", nullptr}};
  for (auto wording : {ArgWording::Described, ArgWording::Plain}) {
    const ArgReader r("c", json, wording);
    EXPECT_EQ(r.arg<std::string>("s").value(), "x");
    EXPECT_TRUE(r.arg<bool>("b").value());
    EXPECT_EQ(r.arg<std::int64_t>("n").value(), -7);
    EXPECT_EQ(r.arg<double>("f").value(), 2.5);
    EXPECT_EQ(r.arg<JsonObject>("o").value().at("a"), 1);
    // For an optional argument null counts the same as an absent key, in both wordings.
    EXPECT_EQ(r.opt_arg<std::string>("none").value(), std::nullopt);
    EXPECT_EQ(r.opt_arg<bool>("absent").value(), std::nullopt);
    // Optional covers absence only; a value of the wrong type is still an error and does not turn
    // into an empty optional.
    EXPECT_FALSE(r.opt_arg<bool>("s"));
  }
}

// Whether a take moves or copies depends on the constness of the Json given to the constructor.
// From a changeable one, strings and whole Json values are moved out and null is left behind, so a
// second read of that key would find null.
TEST(ArgReader, TakeMovesOutOnlyOfArgumentsItMayChange) {
  Json json{{"text", std::string(100, 'x')}, {"value", {{"a", 1}}}, {"n", 4}};
  ArgReader owned("c", json);
  EXPECT_EQ(owned.take_arg<std::string>("text").value(), std::string(100, 'x'));
  EXPECT_TRUE(json["text"].is_null());
  EXPECT_EQ(owned.take_arg<Json>("value").value(), (Json{{"a", 1}}));
  EXPECT_TRUE(json["value"].is_null());
  EXPECT_EQ(owned.take_arg<int>("n").value(), 4);
  // A number is copied and stays in place, which is why the failed read below can still name
  // integer `4`.
  EXPECT_EQ(json["n"], 4);
  EXPECT_EQ(owned.take_arg<std::string>("n").error().message,
            "invalid args `n` for command `c`: invalid type: integer `4`, expected a string");

  // Through a const Json the same call copies, and the caller's value stays whole.
  const Json kept{{"text", "y"}};
  ArgReader shared("c", kept);
  EXPECT_EQ(shared.take_arg<std::string>("text").value(), "y");
  EXPECT_EQ(kept["text"], "y");
}

}  // namespace
}  // namespace qova::base
