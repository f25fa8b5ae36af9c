#pragma once
// Decoding of the command table's arguments: the values every command reads
// (platform/base/decode.h), and the lists, optionals and records of the
// program's own commands. A module decodes a record of its own by
// specialising `commands::Decode`.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/decode.h"
#include "platform/base/error.h"

namespace qova_desktop_app_lib::commands {

using Json = qova::base::Json;
using qova::base::Error;
using qova::base::Result;

using qova::base::describe_value;
using qova::base::integer_type_name;
using qova::base::invalid_integer_value;
using qova::base::invalid_type;

// A value decodes as the values every command reads do, unless a module
// specialises it (a record of its own).
template <class T, class Enable = void>
struct Decode : qova::base::Decode<T> {};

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
