#pragma once
// Argument decoding for plugin page commands, on the same argument reader
// as the program's own commands (base::CommandArgs), so the outer sentence
// is theirs:
//   "invalid args `path` for command `plugin:fs|stat`: command plugin:fs|stat missing required key path"
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/command_args.h"
#include "platform/shell/app.h"

namespace qova::shell::plugins {

class Args {
 public:
  explicit Args(const PluginCall& call);

  base::Result<std::string> text(const char* key) const;
  base::Result<std::optional<std::string>> opt_text(const char* key) const;
  base::Result<bool> flag(const char* key, bool fallback) const;  // absent or null: fallback
  base::Result<std::int64_t> integer(const char* key) const;
  base::Result<std::optional<std::int64_t>> opt_integer(const char* key) const;
  base::Result<double> number(const char* key) const;
  // The object under `key` (absent or null: an empty object).
  base::Result<Json> object(const char* key) const;
  const Json& json() const { return args_.json(); }

  // A sentence about one argument.
  base::Error bad(const char* key, const std::string& why) const;

 private:
  const Json* find(const char* key) const;
  base::CommandArgs args_;
};

// A text or flag inside an options object; absent or of another type: none
// or the fallback.
std::optional<std::string> text_in(const Json& obj, const char* key);
bool bool_in(const Json& obj, const char* key, bool fallback);

// "Command plugin:<plugin>|<command> not allowed by ACL": also the answer
// for a URL or path outside the command's scope.
std::string acl_refusal(const PluginCall& call);

}  // namespace qova::shell::plugins
