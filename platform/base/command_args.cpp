/*
 * Holds the JSON arguments of one command and words the complaints about them. Lookups go through
 * the const find(), and both error sentences pass through invalid(), so they share one prefix.
 */
#include "platform/base/command_args.h"

#include <utility>

#include <fmt/format.h>

namespace qova::base {

CommandArgs::CommandArgs(std::string command, Json args)
    : command_(std::move(command)), args_(args.is_object() ? std::move(args) : Json::object()) {}

const CommandArgs::Json* CommandArgs::find(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// The cast only takes back the const that as_const() added; this overload is chosen for a
// non-const object, whose args_ may be written.
CommandArgs::Json* CommandArgs::find(std::string_view key) { return const_cast<Json*>(std::as_const(*this).find(key)); }

// The pointer leads into args_, so it must not outlive this object.
Result<const CommandArgs::Json*> CommandArgs::require(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  return v;
}

Error CommandArgs::invalid(std::string_view key, std::string_view why) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

Error CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

}  // namespace qova::base
