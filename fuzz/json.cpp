// The strict JSON reader: never throws or crashes; what it accepts is
// written back by dump() as a text it reads to the same value, is refused
// with more text after it, and reads to the same value inside an array.
// Its in-place path accepts only what the full reader accepts, with the
// same value, under the default options and lenient ones; so does the path
// that gives a string the text's storage (taking strings of any length
// here), which accepts what the in-place path accepts and leaves the text
// untouched when it does not.
#include "platform/base/json.h"
#include "fuzz/target.h"

namespace {
void same_value(const qova::base::ordered_json& a, const qova::base::ordered_json& b) {
  QOVA_FUZZ_CHECK(a == b);
  QOVA_FUZZ_CHECK(qova::base::dump(a) == qova::base::dump(b));  // key order too
}

void same_as_full_reader(std::string_view text, const qova::base::JsonReadOptions& options) {
  using namespace qova::base::json_detail;
  auto fast = read_json_in_place(text, options);
  std::string own(text);
  auto taking = read_json_in_place_taking(own, options, 1);
  QOVA_FUZZ_CHECK(taking.has_value() == fast.has_value());
  if (!fast) {
    QOVA_FUZZ_CHECK(own == text);
    return;
  }
  auto full = read_json_full(text, options);
  QOVA_FUZZ_CHECK(full.has_value());
  same_value(*full, *fast);
  same_value(*full, *taking);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qova::base;
  auto text = qova::fuzz::as_text(data, size);
  same_as_full_reader(text, {});

  auto strict = read_json(text);
  if (strict) {
    QOVA_FUZZ_CHECK(strict->is_discarded() == false);
    auto again = read_json(dump(*strict));
    QOVA_FUZZ_CHECK(again.has_value());
    QOVA_FUZZ_CHECK(*again == *strict);
    std::string more(text);
    more += " 0";
    QOVA_FUZZ_CHECK(!read_json(more).has_value());
    // A byte-order mark is allowed only at the very start.
    auto body = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
    std::string wrapped = "[" + std::string(body) + "]";
    auto inside = read_json(wrapped);
    if (inside)
      QOVA_FUZZ_CHECK(inside->size() == 1 && (*inside)[0] == *strict);
    else
      QOVA_FUZZ_CHECK(inside.error().message.find("depth") != std::string::npos ||
                      inside.error().message.find("nest") != std::string::npos);
  } else {
    QOVA_FUZZ_CHECK(!strict.error().message.empty());
  }

  JsonReadOptions lenient;
  lenient.refuse_duplicate_keys = false;
  lenient.refuse_trailing_text = false;
  lenient.max_depth = 4;
  lenient.big_integers = BigIntegers::AsFloat;
  same_as_full_reader(text, lenient);
  auto loose = read_json(text, lenient);
  if (loose) (void)describe_json(*loose);
  return 0;
}
