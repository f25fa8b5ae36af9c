/*
 * Looks arguments up by key and words the refusal of one that is absent or does not fit. missing()
 * and unfit() both end in invalid(), which puts the key and the command before the reason; the
 * reader's wording decides whether that reason is the decoder's own.
 */
#include "platform/base/arg_reader.h"

#include <fmt/format.h>

namespace qova::base {

const Json* ArgReader::find(std::string_view key) const {
  if (!args_->is_object()) return nullptr;
  auto it = args_->find(key);
  return it == args_->end() ? nullptr : &*it;
}

Result<const Json*> ArgReader::require(std::string_view key) const {
  const Json* v = find(key);
  if (!v || (wording_ == ArgWording::Plain && v->is_null())) return std::unexpected(missing(key));
  return v;
}

Error ArgReader::invalid(std::string_view key, std::string_view why) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

Error ArgReader::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Error ArgReader::unfit(std::string_view key, const Json& v, Wanted wanted, const Error& decoder) const {
  // A type without plain words of its own keeps the decoder's message even in the plain wording.
  if (wording_ == ArgWording::Described || wanted == Wanted::Other) return invalid(key, decoder.message);
  switch (wanted) {
    case Wanted::Text: return invalid(key, "invalid type: expected a string");
    case Wanted::Flag: return invalid(key, "invalid type: expected a boolean");
    case Wanted::WholeNumber:
      // A whole number the type cannot hold.
      if (v.is_number_unsigned()) return invalid(key, "the number is too large");
      // Unsigned values count as integers too, so they are answered above: one beyond INT64_MAX
      // read as int64 here could turn negative and be called too small.
      if (v.is_number_integer())
        return invalid(key, v.get<std::int64_t>() < 0 ? "the number is too small" : "the number is too large");
      return invalid(key, "invalid type: expected a whole number");
    case Wanted::Number: return invalid(key, "invalid type: expected a number");
    case Wanted::Object: return invalid(key, "invalid type: expected an object");
    case Wanted::Other: break;
  }
  return invalid(key, decoder.message);
}

}  // namespace qova::base
