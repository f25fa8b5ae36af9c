/*
 * Reads JSON text strictly into ordered values, writes values back as text and converts them to
 * typed fields with readable errors. read_json() tries an in-place reader first and falls back to
 * read_json_full(), where nlohmann's SAX parser feeds StrictBuilder token by token while
 * CountingIter publishes how far the lexer has come. The builder keeps a stack of open containers
 * and stops the parse by returning false. The field getters work on finished values: find_member()
 * looks up the key, then a converter or a container check judges what it found.
 */
#include "platform/base/json.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"

namespace qova::base {
namespace {

// An iterator over the text that records how many bytes nlohmann's lexer
// has taken, so SAX callbacks (which get no position) can name one.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  // Copies of an iterator share the one counter behind `consumed`. The end iterator is given null
  // there, as it has no progress to record.
  CountingIter(const char* p, const char* base, std::size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    // The count includes the byte just passed, so the last byte the lexer took is at index count -
    // 1.
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  // Only the text position counts, so an iterator with a counter can equal the end iterator
  // without one.
  friend bool operator==(const CountingIter& a, const CountingIter& b) { return a.p_ == b.p_; }
  friend bool operator!=(const CountingIter& a, const CountingIter& b) { return a.p_ != b.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Line and column (both 1-based, column in bytes) of the byte before `end`,
// as serde_json reports them.
std::string position_at(std::string_view text, std::size_t end) {
  if (end > text.size()) end = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, end - line_start);
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The handler nlohmann calls for each token; a false return ends the parse. Frames point into
// root_, and these pointers hold because a container grows only while it is the innermost one,
// when no frame points at its children. The text, the options and the counter are borrowed and
// must outlive the builder.
class StrictBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  StrictBuilder(std::string_view text, const JsonReadOptions& options, const std::size_t* consumed)
      : text_(text), options_(options), consumed_(consumed) {}

  bool null() { return put(ordered_json(nullptr)); }
  bool boolean(bool v) { return put(ordered_json(v)); }
  bool number_integer(number_integer_t v) { return put(ordered_json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(ordered_json(v)); }
  bool number_float(number_float_t v, const string_t& raw) {
    // The lexer falls back to a double when an integer literal does not fit 64 bits. A raw text
    // without a point or exponent, such as 18446744073709551616, is therefore an integer that was
    // too large, and unless refused it is stored as that rounded double.
    bool is_integer_literal = raw.find_first_of(".eE") == string_t::npos;
    if (is_integer_literal && options_.big_integers == BigIntegers::Refuse) {
      return refuse(fmt::format("number out of range at {}", position_at(text_, number_end())));
    }
    return put(ordered_json(v));
  }
  bool string(string_t& v) { return put(ordered_json(std::move(v))); }
  // The SAX interface demands this method, though JSON text has no binary values.
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Adds the member at once with a null placeholder, which fixes its place in the order, and
  // leaves its index in `slot` for place() to fill when the value arrives.
  bool key(string_t& k) {
    Frame& f = stack_.back();
    // Works on the vector beneath the ordered map, whose own insertion searches all keys one by
    // one. The hash map in the frame does that search instead, so large objects do not take
    // quadratic time.
    auto& members = static_cast<ordered_json::object_t::Container&>(f.value->get_ref<ordered_json::object_t&>());
    auto found = f.keys.find(k);
    if (found != f.keys.end()) {
      if (options_.refuse_duplicate_keys)
        return refuse(fmt::format("duplicate field `{}` at {}", k, position_at(text_, *consumed_)));
      // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      f.slot = found->second;
      return true;
    }
    f.slot = members.size();
    // The key has to be copied here before emplace_back() below moves it away.
    f.keys.emplace(k, f.slot);
    members.emplace_back(std::move(k), nullptr);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;  // our own refusal already said why
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
    std::string detail = what;
    // Cuts the library's prefix, so the sample above leaves "syntax error ...". Other exceptions
    // lose just the tag in brackets.
    if (auto colon = what.find(": "); colon != std::string::npos && what.find("parse error") < colon)
      detail = what.substr(colon + 2);
    else if (auto bracket = what.find("] "); bracket != std::string::npos)
      detail = what.substr(bracket + 2);
    if (ex.id == 406) {  // number overflow parsing '1e400'
      error_ = fmt::format("number out of range at {}", position_at(text_, number_end()));
      return false;
    }
    // Tested before the general cases, since the library's own text would speak of the end of the
    // input although more bytes may follow the NUL.
    if (ends_at_nul(ex)) {
      error_ = fmt::format("trailing characters at {}", position_at(text_, *consumed_));
      return false;
    }
    if (root_done_) {
      std::size_t end = *consumed_;
      error_ = fmt::format("trailing characters at {}", position_at(text_, end));
      return false;
    }
    if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      error_ = fmt::format("EOF while parsing a value at {}", position_at(text_, text_.size()));
      return false;
    }
    error_ = fmt::format("invalid JSON at {}: {}", position_at(text_, *consumed_), detail);
    return false;
  }

  // Moves the tree out, so it is to be called once, after a successful parse.
  ordered_json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    ordered_json* value;
    std::unordered_map<std::string, std::size_t> keys;  // objects only
    std::size_t slot = 0;                               // member the next value goes to
  };

  // Where the number just read ends: the lexer reads one byte past a number
  // before giving it back.
  std::size_t number_end() const {
    // In "[12," the lexer has taken 4 bytes when the number is reported; the comma is no number
    // character, so the end is 3, the column of the digit 2. A number that ends the text has no
    // extra byte to give back.
    std::size_t end = *consumed_;
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    return end;
  }

  // nlohmann's lexer reads a NUL byte outside a string as the end of the
  // input; the byte it just took tells that end apart from the real one.
  bool ends_at_nul(const nlohmann::detail::exception& ex) const {
    const std::size_t at = *consumed_;
    if (at == 0 || at > text_.size() || text_[at - 1] != '\0') return false;
    // Inside a string the same byte is refused as an unescaped control character.
    return std::string_view(ex.what()).find("end of input") != std::string_view::npos;
  }

  // Keeps the first sentence and returns false, so that a callback can end the parse by returning
  // this call's result.
  bool refuse(std::string sentence) {
    if (error_.empty()) error_ = std::move(sentence);
    return false;
  }

  // Places a value in the innermost container (or as the root) and returns
  // where it now lives.
  ordered_json* place(ordered_json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      auto& items = f.value->get_ref<ordered_json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = static_cast<ordered_json::object_t::Container&>(f.value->get_ref<ordered_json::object_t&>());
    // `slot` was set by the key() call that the parser makes before each member's value.
    members[f.slot].second = std::move(v);
    return &members[f.slot].second;
  }

  bool put(ordered_json&& v) {
    place(std::move(v));
    // The stack is empty here only when a scalar is the whole text. A container at the root is
    // marked done in close(), not when it opens.
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool open(ordered_json&& container) {
    // The container about to open is counted too: with max_depth 2, [[1]] is read and the third
    // bracket of [[[1]]] is refused, before anything is placed.
    if (stack_.size() + 1 > options_.max_depth)
      return refuse(fmt::format("the JSON text nests deeper than {} levels at {}", options_.max_depth,
                                position_at(text_, *consumed_)));
    ordered_json* at = place(std::move(container));
    stack_.push_back(Frame{at, {}, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  std::string_view text_;
  const JsonReadOptions& options_;
  const std::size_t* consumed_;
  ordered_json root_;
  std::vector<Frame> stack_;
  // Lets parse_error() tell text after a finished value from a value that is itself broken.
  bool root_done_ = false;
  std::string error_;
};

// ---- typed conversions ------------------------------------------------------

std::string quoted_excerpt(const std::string& s) {
  constexpr std::size_t kMax = 40;
  // The limit counts raw bytes before escaping, so the quoted result can be longer than 40
  // characters.
  std::string cut = s.size() > kMax ? s.substr(0, kMax) : s;
  std::string out = dump(ordered_json(cut));
  // The last character of `out` is the closing quote, so inserting before it puts the dots inside
  // the quotes.
  if (s.size() > kMax) out.insert(out.size() - 1, "...");
  return out;
}

// For std::uint8_t this gives "an unsigned integer (0 to 255)".
template <class T>
std::string range_text() {
  if constexpr (std::is_unsigned_v<T>)
    return fmt::format("an unsigned integer (0 to {})", std::numeric_limits<T>::max());
  else
    return fmt::format("an integer ({} to {})", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// nlohmann parses non-negative integers as unsigned and negative ones as signed, so each kind has
// its own range check. The signed branch tests the upper bound as well, because a value built in
// code from a signed integer can be positive.
template <class T>
Result<T> to_integer(const ordered_json& v, std::string_view subject) {
  auto refuse = [&](std::string_view why) -> Result<T> {
    if (why.empty())
      return fail(fmt::format("{} must be {}, but it is {}", subject, range_text<T>(), describe_json(v)));
    return fail(fmt::format("{} must be {}, but it is {}, which {}", subject, range_text<T>(), describe_json(v), why));
  };
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 300 read as std::uint8_t exceeds 255, and the sentence ends in "but it is 300, which is too
    // large".
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return refuse("is too large");
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Must precede the cast below: -1 would turn into 18446744073709551615, which the range
      // check for std::uint64_t lets through.
      if (i < 0) return refuse("is negative");
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return refuse("is too large");
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return refuse("is too small");
      if (i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) return refuse("is too large");
    }
    return static_cast<T>(i);
  }
  // No floating-point value is converted, not even a whole one: 5.5 is refused as not whole, 5.0
  // for the way it is written. Infinity is ruled out first because trunc() leaves it unchanged and
  // it would pass as whole.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return refuse("is not a finite number");
    if (std::trunc(d) != d) return refuse("is not a whole number");
    return refuse("is written as a floating-point number, not an integer");
  }
  return refuse("");
}

// The pointer leads into `obj` and is valid only as long as that value is left unchanged.
// `optional` excuses a missing key, not an `obj` that is no object. A member holding null is found
// like any other, so callers decide what null means.
Result<const ordered_json*> find_member(const ordered_json& obj, std::string_view key, bool optional) {
  if (!obj.is_object())
    return fail(
        fmt::format("cannot read field `{}`: expected a JSON object, but the value is {}", key, describe_json(obj)));
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (optional) return nullptr;
    return fail(fmt::format("missing field `{}`", key));
  }
  return &*it;
}

std::string field_subject(std::string_view key) { return fmt::format("field `{}`", key); }

// A null member is passed to `conv` like any other value, so a required field holding null fails
// with the type it should have had.
template <class T, class Conv>
Result<T> get_with(const ordered_json& obj, std::string_view key, Conv conv) {
  auto m = QOVA_TRY(find_member(obj, key, false));
  return conv(*m, field_subject(key));
}

template <class T, class Conv>
Result<std::optional<T>> get_opt_with(const ordered_json& obj, std::string_view key, Conv conv) {
  auto m = QOVA_TRY(find_member(obj, key, true));
  // A missing key and an explicit null both give an empty optional; a value of the wrong type is
  // still an error.
  if (m == nullptr || m->is_null()) return std::optional<T>{};
  auto v = QOVA_TRY(conv(*m, field_subject(key)));
  return std::optional<T>(std::move(v));
}

Result<const ordered_json*> get_container(const ordered_json& obj, std::string_view key, bool optional,
                                          bool want_object) {
  auto m = find_member(obj, key, optional);
  if (!m) return m;
  // The pointer itself can be null only for an optional key. A required field holding null goes on
  // to the error below, as in "must be an object, but it is null".
  if (*m == nullptr || (optional && (*m)->is_null())) return static_cast<const ordered_json*>(nullptr);
  if (want_object ? (*m)->is_object() : (*m)->is_array()) return *m;
  return fail(fmt::format("field `{}` must be {}, but it is {}", key, want_object ? "an object" : "an array",
                          describe_json(**m)));
}

}  // namespace

Result<ordered_json> read_json(std::string_view text, const JsonReadOptions& options) {
  // An empty answer is not an error yet: read_json_full() then reads the text from its start, and
  // its value or error is the result.
  if (auto value = json_detail::read_json_in_place(text, options)) return std::move(*value);
  return json_detail::read_json_full(text, options);
}

Result<ordered_json> read_json(std::string&& text, const JsonReadOptions& options) {
  // The fallback reads the same string again, so this reader may take strings out of `text` only
  // if the text is intact whenever it gives no value.
  if (auto value = json_detail::read_json_in_place_taking(text, options, json_detail::kTakeStringsFrom))
    return std::move(*value);
  return json_detail::read_json_full(text, options);
}

Result<ordered_json> json_detail::read_json_full(std::string_view text, const JsonReadOptions& options) {
  // The builder and the first iterator hold this counter's address, so it is declared before them.
  std::size_t consumed = 0;
  StrictBuilder builder(text, options, &consumed);
  CountingIter first(text.data(), text.data(), &consumed);
  CountingIter last(text.data() + text.size(), text.data(), nullptr);
  bool ok = false;
  try {
    // With refuse_trailing_text off, the parser stops after the first value and leaves the rest of
    // the text unread.
    ok = ordered_json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                 options.refuse_trailing_text, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(fmt::format("the JSON text could not be read: {}", e.what()));
  }
  if (!ok) {
    // For a parse that failed without any callback having worded a reason.
    if (builder.error().empty()) return fail("the JSON text could not be read");
    return fail(builder.error());
  }
  // A whole value followed by a NUL byte: the lexer stopped at the NUL as if
  // the text ended there, so whatever follows it was never read.
  if (options.refuse_trailing_text && consumed > 0 && consumed <= text.size() && text[consumed - 1] == '\0')
    return fail(fmt::format("trailing characters at {}", position_at(text, consumed)));
  return builder.take();
}

Result<ordered_json> read_json_file(const std::filesystem::path& path, const JsonReadOptions& options,
                                    std::uint64_t max_bytes) {
  // An error from reading the file is returned as it is; only errors in the JSON get the path put
  // in front below.
  auto bytes = QOVA_TRY(read_file(path, max_bytes));
  auto value = read_json(bytes, options);
  if (!value) return fail(fmt::format("{} is not valid: {}", path.string(), value.error().message));
  return value;
}

std::string dump(const ordered_json& value, int indent) {
  try {
    // Any negative indent means compact text, written by append_json(); zero or more goes to
    // nlohmann's indented writer.
    if (indent < 0) {
      std::string out;
      append_json(out, value);
      return out;
    }
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (...) {
    // describe_json() calls this while an error is being worded, so an exception ends here as
    // plain text and does not replace that error.
    return "null";
  }
}

std::string describe_json(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    // Numbers are shown as JSON writes them, so a message names the very value that was refused.
    case ordered_json::value_t::number_float: return dump(v);
    case ordered_json::value_t::string: return "the string " + quoted_excerpt(v.get_ref<const std::string&>());
    case ordered_json::value_t::object: return "an object";
    case ordered_json::value_t::array: return "an array";
    case ordered_json::value_t::binary: return "binary data";
    case ordered_json::value_t::discarded: return "a discarded value";
  }
  return "a value";
}

// `s` opens the error sentence, so it should read as a subject, such as the "field `size`" that
// field_subject() makes.
Result<std::uint64_t> to_u64(const ordered_json& v, std::string_view s) { return to_integer<std::uint64_t>(v, s); }
Result<std::int64_t> to_i64(const ordered_json& v, std::string_view s) { return to_integer<std::int64_t>(v, s); }
Result<std::uint32_t> to_u32(const ordered_json& v, std::string_view s) { return to_integer<std::uint32_t>(v, s); }
Result<std::int32_t> to_i32(const ordered_json& v, std::string_view s) { return to_integer<std::int32_t>(v, s); }
Result<std::uint16_t> to_u16(const ordered_json& v, std::string_view s) { return to_integer<std::uint16_t>(v, s); }
Result<std::uint8_t> to_u8(const ordered_json& v, std::string_view s) { return to_integer<std::uint8_t>(v, s); }

Result<double> to_f64(const ordered_json& v, std::string_view subject) {
  // Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number()) return v.get<double>();
  return fail(fmt::format("{} must be a number, but it is {}", subject, describe_json(v)));
}
Result<bool> to_bool(const ordered_json& v, std::string_view subject) {
  // Nothing is coerced: 0, 1 and the string "true" are all refused.
  if (v.is_boolean()) return v.get<bool>();
  return fail(fmt::format("{} must be true or false, but it is {}", subject, describe_json(v)));
}
Result<std::string> to_string(const ordered_json& v, std::string_view subject) {
  if (v.is_string()) return v.get<std::string>();
  return fail(fmt::format("{} must be a string, but it is {}", subject, describe_json(v)));
}

// Pastes the name into both functions, so the u16 line defines get_u16() on top of to_u16(); a new
// getter needs a converter of the matching name.
#define QOVA_JSON_GETTERS(name, T)                                                                             \
  Result<T> get_##name(const ordered_json& obj, std::string_view key) {                                        \
    return get_with<T>(obj, key, [](const ordered_json& v, const std::string& s) { return to_##name(v, s); }); \
  }
QOVA_JSON_GETTERS(u64, std::uint64_t)
QOVA_JSON_GETTERS(i64, std::int64_t)
QOVA_JSON_GETTERS(u32, std::uint32_t)
QOVA_JSON_GETTERS(i32, std::int32_t)
QOVA_JSON_GETTERS(u16, std::uint16_t)
QOVA_JSON_GETTERS(u8, std::uint8_t)
QOVA_JSON_GETTERS(f64, double)
QOVA_JSON_GETTERS(bool, bool)
QOVA_JSON_GETTERS(string, std::string)
#undef QOVA_JSON_GETTERS

#define QOVA_JSON_OPT_GETTERS(name, T)                                                                             \
  Result<std::optional<T>> get_opt_##name(const ordered_json& obj, std::string_view key) {                         \
    return get_opt_with<T>(obj, key, [](const ordered_json& v, const std::string& s) { return to_##name(v, s); }); \
  }
QOVA_JSON_OPT_GETTERS(u64, std::uint64_t)
QOVA_JSON_OPT_GETTERS(i64, std::int64_t)
QOVA_JSON_OPT_GETTERS(u32, std::uint32_t)
QOVA_JSON_OPT_GETTERS(i32, std::int32_t)
QOVA_JSON_OPT_GETTERS(f64, double)
QOVA_JSON_OPT_GETTERS(bool, bool)
QOVA_JSON_OPT_GETTERS(string, std::string)
#undef QOVA_JSON_OPT_GETTERS

Result<const ordered_json*> get_object(const ordered_json& obj, std::string_view key) {
  // The flags are `optional`, then `want_object`; the same helper serves the four container
  // getters.
  return get_container(obj, key, false, true);
}
Result<const ordered_json*> get_array(const ordered_json& obj, std::string_view key) {
  return get_container(obj, key, false, false);
}
Result<const ordered_json*> get_opt_object(const ordered_json& obj, std::string_view key) {
  // Success can carry a null pointer, for a missing key or a null value, so test the pointer as
  // well as the result.
  return get_container(obj, key, true, true);
}
Result<const ordered_json*> get_opt_array(const ordered_json& obj, std::string_view key) {
  return get_container(obj, key, true, false);
}
Result<const ordered_json*> get_field(const ordered_json& obj, std::string_view key) {
  // Checks only that the key is there; the value may be of any type, null included.
  return find_member(obj, key, false);
}

}  // namespace qova::base
