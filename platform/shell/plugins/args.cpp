/*
 * Typed lookups in a JSON options object, and the refusal text built from a call's command name.
 */
#include "platform/shell/plugins/args.h"

namespace qova::shell::plugins {

std::optional<std::string> text_in(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_in(const Json& obj, const char* key, bool fallback) {
  // The text "true" or the number 1 yields the fallback, not true.
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string acl_refusal(const PluginCall& call) { return "Command " + call.command_name() + " not allowed by ACL"; }

}  // namespace qova::shell::plugins
