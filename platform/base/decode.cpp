/*
 * Words the errors for JSON values that do not fit the type a reader wants, with describe_value()
 * supplying the part that names the value.
 */
#include "platform/base/decode.h"

#include <fmt/format.h>

namespace qova::base {

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    // dump() gives a short text that reads back as the same double, so 1.5 shows as 1.5 without
    // padding zeros.
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() adds quotes and escapes; the replace handler keeps invalid UTF-8 from throwing while
    // an error is being worded.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "value";
  }
  return "value";
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

std::string integer_type_name(bool is_signed, int bits) { return fmt::format("{}{}", is_signed ? 'i' : 'u', bits); }

// For an integer outside the target's range: 300 for 8 unsigned bits ends in "integer `300`,
// expected u8".
Error invalid_integer_value(const Json& v, bool is_signed, int bits) {
  return Error("invalid value: " + describe_value(v) + ", expected " + integer_type_name(is_signed, bits));
}

}  // namespace qova::base
