// The compact writer and the in-place reader against nlohmann itself: the
// writer must give nlohmann's dump(-1, ' ', false, replace) byte for byte,
// and whatever the in-place reader accepts must be the value nlohmann reads.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/utf8.h"

namespace qova::base {
namespace {

std::string nlohmann_dump(const ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string written(const ordered_json& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// Same tree, same types, same bits of every double, same key order.
bool same(const ordered_json& a, const ordered_json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ordered_json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    case ordered_json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
      return true;
    }
    case ordered_json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto x = a.begin();
      auto y = b.begin();
      for (; x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !same(x.value(), y.value())) return false;
      return true;
    }
    default: return a == b;
  }
}

TEST(JsonWriter, StringsAndNumbersAsNlohmannWritesThem) {
  const std::vector<std::string> strings = {
      "",
      "plain text",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xC0\xAF",      // C0 never starts a sequence: two replacements
      "\xE0\x80",      // E0 needs A0..BF next: two
      "\xED\xA0\x80",  // a surrogate: three
      "\xE2\x82",      // a cut valid prefix at the end: one
      "\xE2\x82"
      "A",                 // a cut prefix before ASCII: one, then A
      "\xF4\x90\x80\x80",  // above U+10FFFF: four
      "\xF0\x9F\x98",      // a cut four-byte sequence at the end
      "\xFF\xFE ok \x80",  // stray bytes
      "ab\xC3",            // a lead byte at the very end
      std::string(300, 'a') + "\n" + std::string(9, '"') + "\xE2\x82\xAC\x80" + std::string(17, 'z'),
  };
  for (const auto& s : strings) {
    ordered_json v = s;
    EXPECT_EQ(written(v), nlohmann_dump(v)) << nlohmann_dump(v);
    ordered_json keyed = ordered_json::object();
    keyed[s] = s;
    EXPECT_EQ(written(keyed), nlohmann_dump(keyed));
  }
  EXPECT_EQ(written(ordered_json(std::string("\x01\x1f", 2))), R"("\u0001\u001f")");
  EXPECT_EQ(written(ordered_json("\xE0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");

  const std::vector<ordered_json> numbers = {0,
                                             -1,
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::uint64_t>::max(),
                                             1.0,
                                             -0.0,
                                             0.1,
                                             1e300,
                                             5e-324,
                                             123456789.125,
                                             std::numeric_limits<double>::quiet_NaN(),
                                             -std::numeric_limits<double>::infinity(),
                                             true,
                                             false,
                                             nullptr,
                                             ordered_json::array(),
                                             ordered_json::object(),
                                             ordered_json::binary({1, 2, 3}, 7)};
  for (const auto& v : numbers) EXPECT_EQ(written(v), nlohmann_dump(v));
  EXPECT_EQ(written(ordered_json(1.0)), "1.0");
  EXPECT_EQ(written(ordered_json(std::numeric_limits<double>::quiet_NaN())), "null");
}

// A byte that needs a look at each place of a block-wise scan, near the end
// of the string, and across the edge of the parts a long string is written in.
// Each test that compares with nlohmann runs with the scan this machine
// picks and then with the narrow one, which other machines may get.
class BothScans {
 public:
  ~BothScans() { json_detail::use_narrow_string_blocks(false); }
  template <class F>
  void run(F&& check) {
    for (bool narrow : {false, true}) {
      SCOPED_TRACE(narrow ? "narrow scan" : "machine's scan");
      json_detail::use_narrow_string_blocks(narrow);
      check();
    }
  }
};

TEST(JsonWriter, ABytePastPlainTextAtEveryPlace) {
  const std::vector<std::string> marks = {"\"", "\\",   "\n",       "\x1f",     std::string(1, '\0'), "\x7f",
                                          " ",  "\x80", "\xC3\xA9", "\xE2\x82", "\xF0\x9F\x98\x80",   "\xFF"};
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at <= 140; ++at) places.push_back(at);
  for (std::size_t at = 4070; at <= 4100; ++at) places.push_back(at);
  BothScans().run([&] {
    for (const auto& mark : marks) {
      for (std::size_t at : places) {
        for (std::size_t after : {0, 20, 70}) {
          std::string s(at, 'a');
          s += mark;
          s.append(after, 'b');
          ordered_json v = s;
          ASSERT_EQ(written(v), nlohmann_dump(v)) << at << " " << nlohmann_dump(mark);
        }
      }
    }
    // Every byte a control: the widest text, across many parts.
    ordered_json v = std::string(20000, '\x01');
    EXPECT_EQ(written(v), nlohmann_dump(v));
  });
}

// Lines of text, and marks two or more to a block, at each offset of a block.
TEST(JsonWriter, ManyMarksInOneBlock) {
  BothScans().run([&] {
    for (std::size_t lead = 0; lead < 64; ++lead) {
      std::string lines(lead, 'x');
      for (int i = 0; i < 300; ++i) lines += (i % 7 == 0 ? "tab\there \"q\" \xC3\xA9\n" : "line of text\n");
      std::string dense(lead, 'y');
      for (int i = 0; i < 200; ++i) dense += (i % 3 == 0 ? "\\\n" : (i % 3 == 1 ? "\xE2\x82\xAC\"" : "\xFF\x01"));
      for (const auto& text : {lines, dense}) {
        ordered_json v = text;
        ASSERT_EQ(written(v), nlohmann_dump(v)) << lead;
      }
    }
  });
}

// Bytes drawn so that escapes, every kind of ill-formed sequence and runs of
// plain text long enough for the word-wise scan all turn up.
std::string random_bytes(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  " ",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "\n",
                                                  "\t",
                                                  std::string(1, '\0'),
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\xC3\xA9",
                                                  "\xE2\x82\xAC",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xC0",
                                                  "\xC1\xBF",
                                                  "\x80",
                                                  "\xBF",
                                                  "\xE0\x80",
                                                  "\xE0\xA0",
                                                  "\xED\xA0\x80",
                                                  "\xED\x9F\xBF",
                                                  "\xF4\x8F\xBF\xBF",
                                                  "\xF4\x90",
                                                  "\xF5",
                                                  "\xFF",
                                                  "\xE2\x82",
                                                  "\xF0\x90\x80",
                                                  "abcdefghijklmnop"};
  std::string s;
  const int n = static_cast<int>(rng() % 40);
  for (int i = 0; i < n; ++i) {
    if (rng() % 8 == 0)
      s.push_back(static_cast<char>(rng() % 256));
    else
      s += pieces[rng() % pieces.size()];
  }
  return s;
}

double random_double(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return std::bit_cast<double>(rng());  // any bits, NaN and infinities included
    case 1: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 8;
    case 2: return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 200) - 100);
    default: return static_cast<double>(static_cast<std::int64_t>(rng()));
  }
}

ordered_json random_value(std::mt19937_64& rng, int depth, bool valid_text) {
  const int pick = static_cast<int>(rng() % (depth > 3 ? 6 : 8));
  auto text = [&] { return valid_text ? to_valid_utf8(random_bytes(rng)) : random_bytes(rng); };
  switch (pick) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng());
    case 3: return static_cast<std::uint64_t>(rng());
    case 4: {
      double d = random_double(rng);
      // Texts to read keep to doubles the in-place reader takes (subnormal
      // ones go to the full reader).
      if (valid_text && (!std::isfinite(d) || std::fpclassify(d) == FP_SUBNORMAL)) d = 0.5;
      return d;
    }
    case 5: return text();
    case 6: {
      ordered_json a = ordered_json::array();
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1, valid_text));
      return a;
    }
    default: {
      ordered_json o = ordered_json::object();
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) o[text()] = random_value(rng, depth + 1, valid_text);
      return o;
    }
  }
}

TEST(JsonWriter, RandomValuesAsNlohmannWritesThem) {
  BothScans().run([&] {
    std::mt19937_64 rng(20261219);
    for (int i = 0; i < 20000; ++i) {
      ordered_json v = random_value(rng, 0, false);
      ASSERT_EQ(written(v), nlohmann_dump(v)) << "case " << i;
      ASSERT_EQ(dump(v), nlohmann_dump(v)) << "case " << i;
    }
  });
}

TEST(JsonWriter, AppendsToWhatIsThere) {
  std::string out = "f(";
  append_json(out, ordered_json{{"a", 1}});
  EXPECT_EQ(out, R"(f({"a":1})");
}

// ---- the in-place reader ----------------------------------------------------

TEST(JsonInPlace, ReadsWhatNlohmannReads) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      " \t\r\n[ 1 , -0 , 0.5 , -2.5e-3 , 1E5 , 18446744073709551615 , -9223372036854775808 ] \n",
      R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00")",
      "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
      R"({"":{},"x":[]})",
      "0",
      "-0.0",
      "1.7976931348623157e308",
      R"("a\\")",
      R"(["\\\"",  "\\\\"])",
  };
  for (const auto& t : texts) {
    auto fast = json_detail::read_json_in_place(t, {});
    ASSERT_TRUE(fast) << t;
    auto ref = ordered_json::parse(t);
    EXPECT_TRUE(same(*fast, ref)) << t << " gave " << nlohmann_dump(*fast);
  }
}

TEST(JsonInPlace, LeavesRefusalsAndHardCasesToTheFullReader) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      R"({"a":1,"a":2})",      // duplicate key
      "18446744073709551616",  // above 64 bits
      "-9223372036854775809",  // below 64 bits
      "1e400",                 // overflows a double
      "1e-400",                // underflows
      "[1,]",
      "{\"a\" 1}",
      "01",
      "1.",
      ".5",
      "+1",
      "tru",
      "\"unterminated",
      std::string("\"a\x01\""),  // a raw control character
      "\"\xC0\xAF\"",            // ill-formed UTF-8
      R"("\ud800")",             // a lone high surrogate
      R"("\udc00")",             // a lone low surrogate
      R"("\udfff")",
      R"("\udbff\udbff")",  // a high surrogate where the low one goes
      R"("\ud800\u0041")",
      R"("\x")",
      R"("\u12G4")",
      std::string("1\0", 2),  // a NUL after the value
      "[1] x",
      std::string(129, '[') + std::string(129, ']'),  // deeper than 128
  };
  for (const auto& t : texts) EXPECT_FALSE(json_detail::read_json_in_place(t, {})) << t;

  JsonReadOptions loose;
  loose.refuse_trailing_text = false;
  auto first = json_detail::read_json_in_place("[1] x", loose);
  ASSERT_TRUE(first);
  EXPECT_EQ(dump(*first), "[1]");
  JsonReadOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(json_detail::read_json_in_place("[[1]]", shallow));
  EXPECT_FALSE(json_detail::read_json_in_place("[[[1]]]", shallow));
}

// Texts of random values written with random spacing and escapes, whole and
// with bytes changed: whatever the in-place reader accepts, nlohmann reads to
// the same value; the unchanged texts it always accepts.
TEST(JsonInPlace, RandomTextsAgreeWithNlohmann) {
  std::mt19937_64 rng(8802);
  auto spaced = [&](const std::string& text) {
    static const char* kSpace[] = {"", "", " ", "\n", "\t ", "\r\n"};
    static const char* kEscapes[] = {"\\u0041", "\\/", "\\u00e9", "\\ud83d\\ude00", "\\n"};
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (!in_string) {
        out += c;
        if (c == '"') in_string = true;
        if (c == ',' || c == ':' || c == '[' || c == '{') out += kSpace[rng() % 6];
        continue;
      }
      if (c == '\\') {  // an escape goes over whole, \uXXXX included
        const std::size_t len = text[i + 1] == 'u' ? 6 : 2;
        out.append(text, i, len);
        i += len - 1;
        continue;
      }
      if (c == '"') {
        in_string = false;
        out += c;
        continue;
      }
      // An escape of our own, never inside a multi-byte sequence.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && rng() % 16 == 0) out += kEscapes[rng() % 5];
      out += c;
    }
    return out;
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string whole = spaced(nlohmann_dump(random_value(rng, 0, true)));
    auto fast = json_detail::read_json_in_place(whole, {});
    auto ref = ordered_json::parse(whole, nullptr, false);
    ASSERT_FALSE(ref.is_discarded()) << whole;
    if (fast) {
      ++accepted;
      ASSERT_TRUE(same(*fast, ref)) << whole;
    } else {
      // Only a key written twice sends a whole text to the full reader.
      ASSERT_FALSE(read_json(whole)) << whole;
    }
    std::string changed = whole;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !changed.empty(); ++e) {
      const std::size_t at = rng() % changed.size();
      if (rng() % 2 == 0)
        changed[at] = "\"\\{}[],:01-.eE \x01\xC3\xA9u"[rng() % 19];
      else
        changed.erase(at, 1);
    }
    if (auto f = json_detail::read_json_in_place(changed, {})) {
      auto r = ordered_json::parse(changed, nullptr, false);
      ASSERT_FALSE(r.is_discarded()) << changed;
      ASSERT_TRUE(same(*f, r)) << changed;
    }
  }
  EXPECT_GT(accepted, 19000);
}

TEST(JsonInPlace, ALargeStringIsStoredAtItsSize) {
  const std::string big(4 << 20, 'q');
  auto v = read_json("{\"text\":\"" + big + "\"}");
  ASSERT_TRUE(v);
  const auto& s = (*v)["text"].get_ref<const std::string&>();
  EXPECT_EQ(s, big);
  EXPECT_EQ(s.capacity(), big.size());
  auto escaped = read_json("[\"" + big + "\\n\"]");
  ASSERT_TRUE(escaped);
  EXPECT_LE((*escaped)[0].get_ref<const std::string&>().capacity(), big.size() + 2);
}

// ---- reading a text whose storage may be taken ------------------------------

// The JSON pointer of the string in `v` whose bytes are at `data`, or
// nullopt when none is.
std::optional<std::string> string_at(const ordered_json& v, const char* data, const std::string& at = "") {
  if (v.is_string()) return v.get_ref<const std::string&>().data() == data ? std::optional(at) : std::nullopt;
  if (v.is_array())
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto found = string_at(v[i], data, at + "/" + std::to_string(i))) return found;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto found = string_at(it.value(), data, at + "/" + it.key())) return found;
  return std::nullopt;
}

std::string quoted(const std::string& body) { return "\"" + body + "\""; }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The rvalue reader gives the view reader's value; the string value that
// fills most of the text gets the text's own storage (its bytes stay where
// the text was), and no other string does.
TEST(JsonTakingText, SameValueAndTheLargestStringKeepsTheTextsStorage) {
  const std::string big(100 << 10, 'q');
  const std::string bigger(150 << 10, 'r');
  const std::string escapes = R"(\n\"\\\/\u00e9\ud83d\ude00\u0000\t)";
  JsonReadOptions last_wins;
  last_wins.refuse_duplicate_keys = false;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> taken;  // where the text's storage goes
    JsonReadOptions options = {};
  };
  const std::vector<Case> cases = {
      {"plain", "{\"text\":" + quoted(big) + "}", "/text"},
      {"the root", " " + quoted(big) + " ", ""},
      {"escapes first", "[" + quoted(escapes + big) + "]", "/0"},
      {"escapes inside", "[" + quoted(big + escapes + big) + "]", "/0"},
      {"escapes last", "[" + quoted(big + escapes) + "]", "/0"},
      {"every byte escaped", "[" + quoted(repeated("\\u0041", 70 << 10)) + "]", std::nullopt},
      {"the longer of two", "[" + quoted(big) + "," + quoted(bigger) + "]", "/1"},
      {"members after it", "{\"a\":1,\"text\":" + quoted(big) + ",\"b\":[2],\"c\":{\"d\":3},\"e\":4,\"f\":5}", "/text"},
      {"nested", "[0,[[{\"a\":[true," + quoted(big) + ",null]}]],[]]", "/1/0/0/a/1"},
      {"a key", "{" + quoted(big) + ":1}", std::nullopt},
      {"a key and a value", "{\"" + std::string(70 << 10, 'k') + "\":" + quoted(big) + "}",
       "/" + std::string(70 << 10, 'k')},
      {"under half of the text", "[" + quoted(big) + "," + repeated("1,", 60 << 10) + "1]", std::nullopt},
      {"below the threshold", "[" + quoted(std::string(1000, 'q')) + "]", std::nullopt},
      {"a key written twice", "{\"text\":" + quoted(big) + ",\"text\":" + quoted(bigger) + "}", std::nullopt,
       last_wins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = read_json(std::string_view(c.text), c.options);
    ASSERT_TRUE(view) << view.error().message;
    std::string text = c.text;
    const char* storage = text.data();
    auto taken = read_json(std::move(text), c.options);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(same(*taken, *view));
    EXPECT_EQ(string_at(*taken, storage), c.taken);
  }
}

// A text the reader refuses gets the view reader's sentence: nothing was
// written into it before the whole text was accepted.
TEST(JsonTakingText, RefusedTextsGetTheSameSentence) {
  const std::string big(100 << 10, 'q');
  const std::vector<std::string> texts = {
      "{\"text\":" + quoted(big) + ",}",           "{\"text\":" + quoted(big) + "} x",
      "{\"text\":" + quoted(big) + ",\"text\":1}", "[" + quoted(big + "\\n" + big) + ",tru]",
      "[" + quoted(big + "\x01" + big) + "]",      "[" + quoted(big + "\xC0\xAF") + "]",
      "[" + quoted(big + "\\ud800") + "]",         "[" + quoted(big),
  };
  for (const auto& t : texts) {
    auto view = read_json(std::string_view(t));
    ASSERT_FALSE(view);
    auto taken = read_json(std::string(t));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, view.error().message);
  }
}

}  // namespace
}  // namespace qova::base
