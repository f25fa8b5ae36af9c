/*
 * Lays out a record's values in one slot per key, in the order of the keys, so that decoding need
 * not know whether an object or an array came in.
 */
#include "src/commands/decode.h"

#include <fmt/format.h>

namespace qova_desktop_app_lib::commands {

Result<std::vector<const Json*>> record_fields(const Json& v, std::string_view name,
                                               const std::vector<const char*>& keys,
                                               std::optional<std::size_t> min_elements) {
  std::vector<const Json*> out(keys.size(), nullptr);
  if (v.is_array()) {
    const std::size_t min = min_elements.value_or(keys.size());
    // With three keys and a minimum of 1, four values give "invalid length 4, expected struct NAME
    // with 1 to 3 elements".
    if (v.size() < min || v.size() > keys.size()) {
      std::string expected = min == keys.size() ? fmt::format("{}", min) : fmt::format("{} to {}", min, keys.size());
      return qova::base::fail(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name,
                                          expected, keys.size() == 1 ? "" : "s"));
    }
    // Slots past the array's end stay null. The pointers lead into v, which must outlive them.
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
