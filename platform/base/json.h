#pragma once
// The one strict JSON reader of the code base, and exact typed accessors for
// stored records.
//
// read_json() runs nlohmann's SAX parser and builds an `ordered_json` (key
// order kept as written). It guarantees:
//  - duplicate keys are refused (when asked, the default) with the key and
//    its position: "duplicate field `uid` at line 1 column 20";
//  - text after the value is refused (when asked, the default):
//    "trailing characters at line 1 column 5"; a NUL byte outside a string
//    is trailing text wherever it stands (the text never ends early at one);
//  - nesting deeper than max_depth arrays/objects is refused;
//  - integers are kept exactly, as nlohmann does: a non-negative integer is
//    number_unsigned (0..2^64-1), a negative one number_integer (down to
//    -2^63), a literal with a fraction or exponent number_float; an integer
//    literal outside both ranges is refused (default) or kept as the nearest
//    double (BigIntegers::AsFloat); it is never wrapped;
//  - strings must be well-formed UTF-8 (nlohmann's lexer refuses the rest),
//    lone surrogate escapes are refused;
//  - it never throws; every refusal is an Error whose message is one
//    sentence saying why.
//
// The get_* accessors read one field of an object and refuse, with a
// sentence naming the field, a missing field, a wrong type, a negative value
// for an unsigned type, a fraction or float literal for an integer type, and
// a value outside the target range:
//   "field `count` must be an unsigned integer (0 to 4294967295), but it is -1, which is negative"
//   "field `count` must be an unsigned integer (0 to 4294967295), but it is 1.5, which is not a whole number"
// Like serde_json's messages (which the web client already knows), the
// sentences have no closing full stop.
// The get_opt_* forms give std::nullopt for a missing or null field.
//
// dump() writes JSON and never throws: invalid UTF-8 in strings or keys is
// replaced by U+FFFD (one per maximal ill-formed subsequence, as utf8.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace qova::base {

using ordered_json = nlohmann::ordered_json;

enum class BigIntegers {
  Refuse,   // "number out of range at line 1 column 25"
  AsFloat,  // kept as the nearest double
};

struct JsonReadOptions {
  bool refuse_duplicate_keys = true;  // false: the last value wins, at the first key's place
  bool refuse_trailing_text = true;   // false: reading stops after the first value
  std::size_t max_depth = 128;        // nested arrays/objects; the root container is depth 1
  BigIntegers big_integers = BigIntegers::Refuse;
};

// The lenient reading, as a JavaScript engine reads what was written for
// one (a peer's reply, a package.json): of a key written twice the last
// value counts, and an integer beyond 64 bits is the nearest double.
inline constexpr JsonReadOptions kLenientJson{.refuse_duplicate_keys = false, .big_integers = BigIntegers::AsFloat};

// Reads one JSON text. Whitespace around the value is allowed.
Result<ordered_json> read_json(std::string_view text, const JsonReadOptions& options = {});
// The same value or the same sentence, but a large string value that fills
// at least half of `text`'s storage (a large argument) is given that storage
// instead of a copy; `text` is left unspecified.
Result<ordered_json> read_json(std::string&& text, const JsonReadOptions& options = {});
// A literal is read as a view.
inline Result<ordered_json> read_json(const char* text, const JsonReadOptions& options = {}) {
  return read_json(std::string_view(text), options);
}

// Reads a whole file (at most max_bytes) and then read_json(). The error
// sentence names the file.
Result<ordered_json> read_json_file(const std::filesystem::path& path, const JsonReadOptions& options = {},
                                    std::uint64_t max_bytes = 64ull * 1024 * 1024);

// Writes `value`; indent < 0 gives the compact form. Never throws.
std::string dump(const ordered_json& value, int indent = -1);

// Appends the compact form of `value` to `out`: the very bytes of
// nlohmann's dump(-1, ' ', false, error_handler_t::replace), but strings are
// scanned for the bytes that need escaping and the runs between them copied
// at once. Throws only std::bad_alloc.
void append_json(std::string& out, const ordered_json& value);

// How a value is named in sentences: "a string", "-1", "1.5", "null", ...
std::string describe_json(const ordered_json& value);

// ---- exact conversions of one value ----------------------------------------
// `subject` names the value in the error sentence, e.g. "field `count`" or
// "element 3 of `ids`".
Result<std::uint64_t> to_u64(const ordered_json& v, std::string_view subject = "the value");
Result<std::int64_t> to_i64(const ordered_json& v, std::string_view subject = "the value");
Result<std::uint32_t> to_u32(const ordered_json& v, std::string_view subject = "the value");
Result<std::int32_t> to_i32(const ordered_json& v, std::string_view subject = "the value");
Result<std::uint16_t> to_u16(const ordered_json& v, std::string_view subject = "the value");
Result<std::uint8_t> to_u8(const ordered_json& v, std::string_view subject = "the value");
// Any JSON number (integers convert to the nearest double).
Result<double> to_f64(const ordered_json& v, std::string_view subject = "the value");
Result<bool> to_bool(const ordered_json& v, std::string_view subject = "the value");
Result<std::string> to_string(const ordered_json& v, std::string_view subject = "the value");

// ---- fields of an object ----------------------------------------------------
// `obj` that is not an object is refused ("expected a JSON object ...").
// A missing field: "missing field `count`".
Result<std::uint64_t> get_u64(const ordered_json& obj, std::string_view key);
Result<std::int64_t> get_i64(const ordered_json& obj, std::string_view key);
Result<std::uint32_t> get_u32(const ordered_json& obj, std::string_view key);
Result<std::int32_t> get_i32(const ordered_json& obj, std::string_view key);
Result<std::uint16_t> get_u16(const ordered_json& obj, std::string_view key);
Result<std::uint8_t> get_u8(const ordered_json& obj, std::string_view key);
Result<double> get_f64(const ordered_json& obj, std::string_view key);
Result<bool> get_bool(const ordered_json& obj, std::string_view key);
Result<std::string> get_string(const ordered_json& obj, std::string_view key);
// The field itself, checked to be an object / an array. The pointer points
// into `obj` and lives as long as it does.
Result<const ordered_json*> get_object(const ordered_json& obj, std::string_view key);
Result<const ordered_json*> get_array(const ordered_json& obj, std::string_view key);
// The field whatever its type (missing refused).
Result<const ordered_json*> get_field(const ordered_json& obj, std::string_view key);

// Optional fields: missing or null gives std::nullopt; a present value of the
// wrong kind is still refused.
Result<std::optional<std::uint64_t>> get_opt_u64(const ordered_json& obj, std::string_view key);
Result<std::optional<std::int64_t>> get_opt_i64(const ordered_json& obj, std::string_view key);
Result<std::optional<std::uint32_t>> get_opt_u32(const ordered_json& obj, std::string_view key);
Result<std::optional<std::int32_t>> get_opt_i32(const ordered_json& obj, std::string_view key);
Result<std::optional<double>> get_opt_f64(const ordered_json& obj, std::string_view key);
Result<std::optional<bool>> get_opt_bool(const ordered_json& obj, std::string_view key);
Result<std::optional<std::string>> get_opt_string(const ordered_json& obj, std::string_view key);
Result<const ordered_json*> get_opt_object(const ordered_json& obj, std::string_view key);  // nullptr when absent/null
Result<const ordered_json*> get_opt_array(const ordered_json& obj, std::string_view key);   // nullptr when absent/null

namespace json_detail {
// read_json()'s path for well-formed text, read in place from `text`; it
// gives std::nullopt for whatever it leaves to the full reader (every
// refusal, a key written twice, a number out of range). Where it gives a
// value, it is the value the full reader gives.
std::optional<ordered_json> read_json_in_place(std::string_view text, const JsonReadOptions& options);
// The same, but a string value of at least `take_from` bytes that fills at
// least half of `text`'s storage is decoded to the front of `text` once the
// whole text is accepted, and given that storage (`text` is then left
// empty). Where it gives std::nullopt, `text` is as it was.
std::optional<ordered_json> read_json_in_place_taking(std::string& text, const JsonReadOptions& options,
                                                      std::size_t take_from);
// Where read_json(std::string&&) starts taking a string.
inline constexpr std::size_t kTakeStringsFrom = 64 * 1024;
// append_json() with the sixteen-byte scan even where the processor has the
// wide one (so that both are held against nlohmann on one machine). Not for
// use while other threads write JSON.
void use_narrow_string_blocks(bool narrow);
// The full reader alone, which gives every sentence (read_json() without its
// in-place path; the fuzz target holds the two against each other).
Result<ordered_json> read_json_full(std::string_view text, const JsonReadOptions& options);
}  // namespace json_detail

}  // namespace qova::base
