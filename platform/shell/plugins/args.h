#pragma once
// Helpers of the plugins' page commands beside their arguments, which a
// body reads from its call (PluginCall::arg, on the same reader as the
// program's own commands):
//   "invalid args `path` for command `plugin:fs|stat`: command plugin:fs|stat missing required key path"
#include <optional>
#include <string>

#include "platform/shell/app.h"

namespace qova::shell::plugins {

// A text or flag inside an options object; absent or of another type: none
// or the fallback.
std::optional<std::string> text_in(const Json& obj, const char* key);
bool bool_in(const Json& obj, const char* key, bool fallback);

// "Command plugin:<plugin>|<command> not allowed by ACL": also the answer
// for a URL or path outside the command's scope.
std::string acl_refusal(const PluginCall& call);

}  // namespace qova::shell::plugins
