#pragma once
// The arguments object of one command call, read by key, for the program's
// own command table and for the plugins' page commands alike. The sentence
// for an argument a command cannot use is made here and nowhere else:
//   "invalid args `name` for command `greet`: command greet missing required key name"
//   "invalid args `name` for command `greet`: <why the value does not fit>"
// What goes after the colon is the reader's: the command table's decoders
// describe the value they got, the plugins' readers only the type they want.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace qova::base {

class CommandArgs {
 public:
  using Json = nlohmann::ordered_json;

  // Arguments that are not an object read as an object without keys.
  CommandArgs(std::string command, Json args);

  const std::string& command() const { return command_; }
  const Json& json() const { return args_; }

  // The value under `key` (a null value included), or nullptr when absent.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // The value under `key`, or the missing-key sentence.
  Result<const Json*> require(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {why}"
  Error invalid(std::string_view key, std::string_view why) const;
  // invalid() with "command {command} missing required key {key}".
  Error missing(std::string_view key) const;

 private:
  std::string command_;
  Json args_;
};

}  // namespace qova::base
