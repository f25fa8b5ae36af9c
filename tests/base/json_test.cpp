/*
 * Pins down the JSON reader, the typed accessors and the writer, often to the exact wording of an
 * error. read_json turns a text and its options into either a value or an error with a message;
 * the tests then dump the value to compare it as text, or hand it to accessors that check its type
 * and range. Many cases sit in tables run by one loop, with the text or key streamed into the
 * failure output. Since messages are compared whole, a change in wording or in how columns are
 * counted shows up here.
 */
#include "platform/base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace qova::base {
namespace {

TEST(Json, DuplicateKeyIsRefusedWithItsReason) {
  auto r = read_json(R"({"uid":"a","n":1,"uid":"b"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `uid` at line 1 column 22");
  auto nested = read_json("{\n  \"a\": {\"x\": 1,\n \"x\": 2}}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `x` at line 3 column 4");
}

TEST(Json, DuplicateKeysAllowedWhenAskedLastWinsAtFirstPlace) {
  JsonReadOptions o;
  o.refuse_duplicate_keys = false;
  auto r = read_json(R"({"a":1,"b":2,"a":3})", o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(dump(*r), R"({"a":3,"b":2})");
}

TEST(Json, KeyOrderIsKept) {
  auto r = read_json(R"({"z":1,"a":{"y":true,"b":null},"m":[1,2]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump(*r), R"({"z":1,"a":{"y":true,"b":null},"m":[1,2]})");
}

// Keys are compared within one object only, so neither siblings nor an enclosing object's key make
// a duplicate.
TEST(Json, SameKeyInSiblingObjectsIsFine) {
  EXPECT_TRUE(read_json(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(read_json(R"({"a":{"a":{"a":1}}})"));
}

TEST(Json, Refusals) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Trailing text is reported at its first byte, so the x in `{} x` is column 4. A number out of
  // range is reported at its last digit: a bracket, a sign and 19 digits give column 21. With an
  // empty text nothing was consumed, hence column 0.
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"18446744073709551616", "number out of range at line 1 column 20"},
      {"[-9223372036854775809]", "number out of range at line 1 column 21"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // For these malformed texts the wording is left open; there only has to be some message.
  for (const char* bad :
       {"{", "[1,]", "{\"a\" 1}", "\"\xC0\xAF\"", "\"\\ud800\"", "nul", "01", "{'a':1}", "[1] // c", "\"a\x01\""}) {
    auto r = read_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().message.empty());
  }
}

// Conformance cases: what the reader accepts, what it refuses, and its
// answer where the JSON grammar leaves the choice to the parser.
TEST(Json, Conformance) {
  using namespace std::string_literals;
  // The first text stands exactly on the default depth limit and must pass. The second is refused
  // at column 129, the first bracket that goes too deep, not at its end.
  const std::string nested_128 = std::string(128, '[') + std::string(128, ']');
  const std::string nested_500 = std::string(500, '[') + std::string(500, ']');
  struct Accepted {
    std::string text;
    const char* value;  // the value written back compactly
  };
  const Accepted accepted[] = {
      {"[]", "[]"},
      {" \t\r\n{\"a\":[null,true,false]} \n", R"({"a":[null,true,false]})"},
      {"\"\"", R"("")"},
      {"[-0,0.5e+10,1E2,-1.25]", "[0,5000000000.0,100.0,-1.25]"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"("\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t")", "\"\xC3\xA9\xF0\x9F\x98\x80\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {R"("\u0000")", R"("\u0000")"},  // an escaped NUL is an ordinary character
      // Our choices:
      {"1e-400", "0.0"},                        // underflow reads as zero
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},  // a leading byte-order mark is skipped
      {nested_128, nullptr},                    // the default depth limit, exactly
  };
  for (const auto& c : accepted) {
    auto r = read_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // A null value means that being accepted is the whole check.
    if (c.value) {
      EXPECT_EQ(dump(*r), c.value) << c.text;
    }
  }

  struct Refused {
    // A std::string, because some texts hold NUL bytes: the `s` suffix keeps their full length,
    // where a const char* would end at the first NUL.
    std::string text;
    const char* message;  // nullptr: any sentence
  };
  // The column given is that of the NUL itself: `{"a":1}` takes seven bytes, so the NUL after it
  // is column 8. Even inside an open array a NUL gets the trailing-text message, and after a
  // newline the column starts again at 1.
  const Refused refused[] = {
      // A NUL byte outside a string is trailing text, never the end.
      {"123\0"s, "trailing characters at line 1 column 4"},
      {"{\"a\":1}\0{\"a\":2}"s, "trailing characters at line 1 column 8"},
      {"[1,2\0]"s, "trailing characters at line 1 column 5"},
      {"\0"s, "trailing characters at line 1 column 1"},
      {"[1]\n\0\0\0"s, "trailing characters at line 2 column 1"},
      {"\"abc\"\0"s, "trailing characters at line 1 column 6"},
      {"\"a\0b\""s, nullptr},  // inside a string: an unescaped control character
      {"[1,]", nullptr},
      {"[01]", nullptr},
      {"{\"a\":1,}", nullptr},
      {"[.5]", nullptr},
      {"[1.]", nullptr},
      {"[+1]", nullptr},
      {"['a']", nullptr},
      {"[NaN]", nullptr},
      {"[Infinity]", nullptr},
      {"\"\t\"", nullptr},
      {R"("\x41")", nullptr},
      {"[1 2]", nullptr},
      {"{\"a\"}", nullptr},
      {"{1:2}", nullptr},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"]", nullptr},
      {"/* c */ 1", nullptr},
      {"\"\xFF\"", nullptr},
      {"\"\xED\xA0\x80\"", nullptr},  // a surrogate encoded in UTF-8
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      // Our choices:
      {R"("\ud800")", nullptr},        // lone high surrogate
      {R"("\udc00")", nullptr},        // lone low surrogate
      {R"("\ud800\u0041")", nullptr},  // high surrogate without its low half
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {nested_500, "the JSON text nests deeper than 128 levels at line 1 column 129"},
  };
  for (const auto& c : refused) {
    auto r = read_json(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    } else {
      // Even with the wording left open, the refusal must blame the value itself and not text
      // after it.
      EXPECT_EQ(r.error().message.find("trailing"), std::string::npos) << c.text << ": " << r.error().message;
    }
  }

  // Without the trailing-text rule the value before a NUL is the answer.
  JsonReadOptions lenient;
  lenient.refuse_trailing_text = false;
  auto first = read_json("{\"a\":1}\0{\"a\":2}"s, lenient);
  ASSERT_TRUE(first);
  EXPECT_EQ(dump(*first), R"({"a":1})");
}

TEST(Json, TrailingTextAllowedWhenAsked) {
  JsonReadOptions o;
  o.refuse_trailing_text = false;
  auto r = read_json("{\"a\":1} tail", o);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 1);
}

TEST(Json, MaxDepth) {
  JsonReadOptions o;
  // Only brackets count as levels, so the 1 inside three arrays is still within a limit of 3.
  o.max_depth = 3;
  EXPECT_TRUE(read_json("[[[1]]]", o));
  auto r = read_json("[[[[1]]]]", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the JSON text nests deeper than 3 levels at line 1 column 4");
  // The default limit holds against a deep attack without crashing.
  EXPECT_FALSE(read_json(std::string(100000, '[')));
}

TEST(Json, IntegersAreExact) {
  auto r = read_json(R"([18446744073709551615, -9223372036854775808, 9007199254740993, -1, 1.5, 2.0])");
  ASSERT_TRUE(r) << r.error().message;
  const auto& a = *r;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[1].is_number_integer());
  EXPECT_EQ(a[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // This is 2^53 + 1, the first whole number a double cannot hold; a detour through double would
  // give a neighbouring value.
  EXPECT_EQ(a[2].get<std::uint64_t>(), 9007199254740993ull);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  auto z = read_json("[-0, 1E2, -9223372036854775808]");
  ASSERT_TRUE(z);
  // The accessor reads a field, so the element is wrapped in an object. -0 must count as plain
  // zero and not be refused as negative.
  EXPECT_EQ(get_u64(ordered_json{{"z", (*z)[0]}}, "z").value(), 0u);
  EXPECT_TRUE((*z)[1].is_number_float());
  // 1E2 equals 100, but it was read as a float, and the integer accessors do not convert floats.
  EXPECT_FALSE(to_u64((*z)[1]));
}

TEST(Json, BigIntegersAsFloatWhenAsked) {
  JsonReadOptions o;
  o.big_integers = BigIntegers::AsFloat;
  auto r = read_json("[18446744073709551616]", o);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)[0].is_number_float());
  // The number is 2^64, one past the 64-bit range; as a power of two it fits a double exactly.
  EXPECT_DOUBLE_EQ((*r)[0].get<double>(), 18446744073709551616.0);
}

TEST(Json, UnsignedAccessorsRefuseNegativeAndFraction) {
  auto obj = read_json(R"({"neg":-1,"frac":1.5,"whole_float":2.0,"big":4294967296,"s":"5","ok":7})");
  ASSERT_TRUE(obj);
  struct Case {
    const char* key;
    const char* message;
  };
  // Each kind of refusal has its own reason. 2.0 is whole in value, so it is refused for being
  // written as a float, while 1.5 is refused for not being whole.
  const Case u64_cases[] = {
      {"neg", "field `neg` must be an unsigned integer (0 to 18446744073709551615), but it is -1, which is negative"},
      {"frac",
       "field `frac` must be an unsigned integer (0 to 18446744073709551615), but it is 1.5, which is not a whole "
       "number"},
      {"whole_float",
       "field `whole_float` must be an unsigned integer (0 to 18446744073709551615), but it is 2.0, which is written "
       "as a floating-point number, not an integer"},
      {"s", "field `s` must be an unsigned integer (0 to 18446744073709551615), but it is the string \"5\""},
      {"missing", "missing field `missing`"},
  };
  for (const auto& c : u64_cases) {
    auto r = get_u64(*obj, c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.message);
  }
  auto neg32 = get_u32(*obj, "neg");
  ASSERT_FALSE(neg32);
  EXPECT_EQ(neg32.error().message,
            "field `neg` must be an unsigned integer (0 to 4294967295), but it is -1, which is negative");
  auto frac32 = get_u32(*obj, "frac");
  ASSERT_FALSE(frac32);
  EXPECT_EQ(frac32.error().message,
            "field `frac` must be an unsigned integer (0 to 4294967295), but it is 1.5, which is not a whole number");
  // 4294967296 is 2^32, one more than 32 bits hold; the same field passes through get_u64 below.
  auto big = get_u32(*obj, "big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message,
            "field `big` must be an unsigned integer (0 to 4294967295), but it is 4294967296, which is too large");
  EXPECT_EQ(get_u64(*obj, "big").value(), 4294967296u);
  EXPECT_EQ(get_u32(*obj, "ok").value(), 7u);
  EXPECT_EQ(get_i64(*obj, "neg").value(), -1);
  EXPECT_FALSE(get_i32(*obj, "frac"));
  EXPECT_FALSE(get_i32(*obj, "big"));
  EXPECT_DOUBLE_EQ(get_f64(*obj, "frac").value(), 1.5);
  // Conversion goes one way: an integer may be read as a double, though 2.0 may not be read as an
  // integer.
  EXPECT_DOUBLE_EQ(get_f64(*obj, "ok").value(), 7.0);
}

TEST(Json, SignedRange) {
  // `over` is one above the signed 64-bit maximum but still fits an unsigned integer, so the
  // reader takes it and only the signed accessor refuses it. `min` is one below the 32-bit
  // minimum.
  auto obj = read_json(R"({"max":9223372036854775807,"over":9223372036854775808,"min":-2147483649})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(get_i64(*obj, "max").value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(get_i64(*obj, "over").error().message,
            "field `over` must be an integer (-9223372036854775808 to 9223372036854775807), but it is "
            "9223372036854775808, which is too large");
  EXPECT_EQ(get_i32(*obj, "min").error().message,
            "field `min` must be an integer (-2147483648 to 2147483647), but it is -2147483649, which is too small");
}

TEST(Json, OtherAccessors) {
  auto obj = read_json(R"({"s":"x","b":true,"o":{},"a":[],"n":null})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(get_string(*obj, "s").value(), "x");
  EXPECT_EQ(get_string(*obj, "b").error().message, "field `b` must be a string, but it is true");
  EXPECT_EQ(get_bool(*obj, "b").value(), true);
  EXPECT_EQ(get_bool(*obj, "s").error().message, "field `s` must be true or false, but it is the string \"x\"");
  EXPECT_TRUE(get_object(*obj, "o").value()->is_object());
  EXPECT_EQ(get_object(*obj, "a").error().message, "field `a` must be an object, but it is an array");
  EXPECT_TRUE(get_array(*obj, "a").value()->is_array());
  // Null and absent both mean no value, but a field of the wrong type is still an error, as the
  // string `s` shows.
  EXPECT_EQ(get_opt_u64(*obj, "n").value(), std::nullopt);
  EXPECT_EQ(get_opt_u64(*obj, "absent").value(), std::nullopt);
  EXPECT_FALSE(get_opt_u64(*obj, "s"));
  // Object accessors give a pointer, so a missing optional object is a null pointer inside a
  // successful result.
  EXPECT_EQ(get_opt_object(*obj, "n").value(), nullptr);
  EXPECT_EQ(get_opt_string(*obj, "s").value(), "x");
  // When the container is not an object, the message says so instead of reporting a missing field.
  EXPECT_EQ(get_u64(ordered_json::array(), "k").error().message,
            "cannot read field `k`: expected a JSON object, but the value is an array");
  // The label is used as given, backticks included, in place of the "field `name`" wording, so
  // values that are not fields can be named too.
  EXPECT_EQ(to_u64(ordered_json(-3), "element 2 of `ids`").error().message,
            "element 2 of `ids` must be an unsigned integer (0 to 18446744073709551615), but it is -3, which is "
            "negative");
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
  ordered_json v = ordered_json::object();
  v["name\xFF"] = std::string("a\xC0\xAFz");
  // Keys and values are both repaired, with one U+FFFD (EF BF BD) for each bad byte here: FF gives
  // one, and C0 AF gives two because C0 can never start a sequence.
  EXPECT_EQ(dump(v), "{\"name\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"}");
  EXPECT_EQ(dump(ordered_json::parse(R"({"a":[1]})"), 2), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace qova::base
