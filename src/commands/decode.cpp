#include "src/commands/decode.h"

#include <fmt/format.h>

namespace qova_desktop_app_lib::commands {

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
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

Error invalid_integer_value(const Json& v, bool is_signed, int bits) {
  return Error("invalid value: " + describe_value(v) + ", expected " + integer_type_name(is_signed, bits));
}

Result<std::vector<const Json*>> record_fields(const Json& v, std::string_view name,
                                               const std::vector<const char*>& keys,
                                               std::optional<std::size_t> min_elements) {
  std::vector<const Json*> out(keys.size(), nullptr);
  if (v.is_array()) {
    const std::size_t min = min_elements.value_or(keys.size());
    if (v.size() < min || v.size() > keys.size()) {
      std::string expected = min == keys.size() ? fmt::format("{}", min) : fmt::format("{} to {}", min, keys.size());
      return qova::base::fail(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name,
                                          expected, keys.size() == 1 ? "" : "s"));
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = v.find(keys[i]);
    if (it != v.end()) out[i] = &*it;
  }
  return out;
}

}  // namespace qova_desktop_app_lib::commands
