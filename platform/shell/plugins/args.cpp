#include "platform/shell/plugins/args.h"

#include <cmath>

namespace qova::shell::plugins {

Args::Args(const PluginCall& call) : args_("plugin:" + call.plugin + "|" + call.command, call.args) {}

const Json* Args::find(const char* key) const {
  // A null value reads as an absent one.
  const Json* v = args_.find(key);
  return v && !v->is_null() ? v : nullptr;
}

base::Error Args::bad(const char* key, const std::string& why) const { return args_.invalid(key, why); }

base::Result<std::string> Args::text(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(args_.missing(key));
  if (!v->is_string()) return std::unexpected(bad(key, "invalid type: expected a string"));
  return v->get<std::string>();
}

base::Result<std::optional<std::string>> Args::opt_text(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(bad(key, "invalid type: expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<bool> Args::flag(const char* key, bool fallback) const {
  const Json* v = find(key);
  if (!v) return fallback;
  if (!v->is_boolean()) return std::unexpected(bad(key, "invalid type: expected a boolean"));
  return v->get<bool>();
}

base::Result<std::int64_t> Args::integer(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(args_.missing(key));
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(bad(key, "the number is too large"));
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) return std::unexpected(bad(key, "invalid type: expected a whole number"));
  return v->get<std::int64_t>();
}

base::Result<std::optional<std::int64_t>> Args::opt_integer(const char* key) const {
  if (!find(key)) return std::optional<std::int64_t>{};
  auto v = QOVA_TRY(integer(key));
  return std::optional<std::int64_t>(v);
}

base::Result<double> Args::number(const char* key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(args_.missing(key));
  if (!v->is_number()) return std::unexpected(bad(key, "invalid type: expected a number"));
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::unexpected(bad(key, "the number is not finite"));
  return d;
}

base::Result<Json> Args::object(const char* key) const {
  const Json* v = find(key);
  if (!v) return Json::object();
  if (!v->is_object()) return std::unexpected(bad(key, "invalid type: expected an object"));
  return *v;
}

std::optional<std::string> text_in(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_in(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string acl_refusal(const PluginCall& call) {
  return "Command plugin:" + call.plugin + "|" + call.command + " not allowed by ACL";
}

}  // namespace qova::shell::plugins
