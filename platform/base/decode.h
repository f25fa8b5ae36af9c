#pragma once
// Decoding of JSON values into typed values, with the reader's messages in
// the form the web client sees them ("invalid type: string \"x\", expected
// a boolean"). Integers decode exactly: -1 is never an unsigned value, 1.5
// never an integer, and the range of the target type is checked.
//
// These are the values every command reads (texts, flags, numbers, JSON
// values and objects); the program's command table extends `Decode` with
// its lists, optionals and records.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace qova::base {

using Json = nlohmann::ordered_json;
// A JSON object: the value of an options argument.
using JsonObject = Json::object_t;

// How a JSON value is described in an "invalid type" message.
std::string describe_value(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);

template <class T, class Enable = void>
struct Decode;  // static Result<T> from(const Json&)

template <>
struct Decode<Json> {
  static Result<Json> from(const Json& v) { return v; }
};

template <>
struct Decode<JsonObject> {
  static Result<JsonObject> from(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    return v.get_ref<const JsonObject&>();
  }
};

template <>
struct Decode<std::string> {
  static Result<std::string> from(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static Result<bool> from(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Decode<double> {
  static Result<double> from(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

std::string integer_type_name(bool is_signed, int bits);
Error invalid_integer_value(const Json& v, bool is_signed, int bits);

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> from(const Json& v) {
    constexpr bool s = std::is_signed_v<T>;
    constexpr int bits = sizeof(T) * 8;
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_integer_value(v, s, bits));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (!s) {
        if (i < 0) return std::unexpected(invalid_integer_value(v, s, bits));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_integer_value(v, s, bits));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_integer_value(v, s, bits));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, integer_type_name(s, bits)));
  }
};

}  // namespace qova::base
