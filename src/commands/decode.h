#pragma once
// Decoding of JSON values into the typed arguments of commands, with the
// reader's messages in the form the web client sees them
// ("invalid type: string \"x\", expected a boolean"). Integers decode
// exactly: -1 is never an unsigned value, 1.5 never an integer, and the
// range of the target type is checked.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::commands {

using Json = nlohmann::ordered_json;
using qova::base::Error;
using qova::base::Result;

// How a JSON value is described in an "invalid type" message.
std::string describe_value(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);

template <class T, class Enable = void>
struct Decode;  // specialise for records: static Result<T> from(const Json&)

template <>
struct Decode<Json> {
  static Result<Json> from(const Json& v) { return v; }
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

// Decode<T> of a value its owner gives up: a string or a JSON value is moved
// out (leaving null) rather than copied; other types decode as Decode<T>.
template <class T>
Result<T> take_decoded(Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return std::exchange(v, Json(nullptr));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Decode<T>::from(v);
    std::string s = std::move(v.get_ref<std::string&>());
    v = nullptr;
    return s;
  } else {
    return Decode<T>::from(v);
  }
}

template <class T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto d = QOVA_TRY(Decode<T>::from(item));
      out.push_back(std::move(d));
    }
    return out;
  }
};

template <class T>
struct Decode<std::optional<T>> {
  static Result<std::optional<T>> from(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto d = QOVA_TRY(Decode<T>::from(v));
    return std::optional<T>(std::move(d));
  }
};

// Field helpers for record decoders: a missing required field gives
// "missing field `name`"; an optional one decodes missing or null to absent.
template <class T>
Result<T> field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return qova::base::fail(std::string("missing field `") + key + "`");
  return Decode<T>::from(*it);
}
template <class T>
Result<std::optional<T>> optional_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>{};
  auto d = QOVA_TRY(Decode<T>::from(*it));
  return std::optional<T>(std::move(d));
}

// The fields of a record given as an object (by key; other keys ignored)
// or as an array of its values in the order of `keys`. Entries are null
// for keys missing from an object; `min_elements` lets an array leave out
// trailing optional fields ("invalid length N, expected struct NAME with
// M elements" otherwise). Records read through decode_record().
Result<std::vector<const Json*>> record_fields(const Json& v, std::string_view name,
                                               const std::vector<const char*>& keys,
                                               std::optional<std::size_t> min_elements = std::nullopt);
// A required field from record_fields(): "missing field `key`" when absent.
template <class T>
Result<T> required(const Json* value, const char* key) {
  if (!value) return qova::base::fail(std::string("missing field `") + key + "`");
  return Decode<T>::from(*value);
}

// One row of a record's field table: the key and the member it fills. A
// member of type std::optional<T> may be missing or null; any other member
// is required.
template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// The record `R` from its field table, as an object or as an array in the
// table's order; an array may leave out the optional fields after the last
// required one. Fields are checked in the table's order: the first that is
// missing or does not decode gives the error.
template <class R, class... T>
Result<R> decode_record(const Json& v, std::string_view name, const Field<R, T>&... fields) {
  constexpr bool required_at[] = {!kIsOptional<T>...};
  std::size_t min_elements = 0;
  for (std::size_t i = 0; i < sizeof...(T); ++i)
    if (required_at[i]) min_elements = i + 1;
  const auto slots = QOVA_TRY(record_fields(v, name, {fields.key...}, min_elements));
  R out{};
  std::size_t at = 0;
  auto fill = [&]<class M>(const Field<R, M>& field) -> Result<void> {
    const Json* slot = slots[at++];
    if constexpr (kIsOptional<M>) {
      if (slot) out.*field.member = QOVA_TRY(Decode<M>::from(*slot));
    } else {
      out.*field.member = QOVA_TRY(required<M>(slot, field.key));
    }
    return {};
  };
  Result<void> filled;
  (void)((filled = fill(fields), filled.has_value()) && ...);
  if (!filled) return std::unexpected(std::move(filled).error());
  return out;
}

}  // namespace qova_desktop_app_lib::commands
