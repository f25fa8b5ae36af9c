/*
 * Builds each application folder path from an environment lookup, without touching the file
 * system. The public functions differ only in the variable, the HOME-relative default and the
 * label they hand to one shared resolver. It tries the variable, then HOME, and returns an error
 * when neither holds an absolute path.
 */
#include "platform/base/xdg.h"

#include <cstdlib>

#include <fmt/format.h>

namespace qova::base {
namespace {

std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  // The emptiness test must come before the first character is read. A relative value such as
  // "data" counts as unset, so the resolver goes on to HOME.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

Result<std::filesystem::path> resolve(const EnvLookup& env, std::string_view what, std::string_view var,
                                      std::string_view home_default, std::string_view sub = {}) {
  std::filesystem::path base;
  if (auto p = absolute_var(env, var)) {
    base = *p;
  } else if (auto home = absolute_var(env, "HOME")) {
    base = *home / home_default;
  } else {
    return fail(kNoDirCode,
                fmt::format("the {} folder cannot be found: {} is not set to an absolute path and HOME is not "
                            "set to an absolute path either",
                            what, var));
  }
  std::filesystem::path out = base / kAppIdentifier;
  if (!sub.empty()) out /= sub;
  // Works on the text alone: a base of "/s/../x" with sub "logs" gives
  // "/x/com.tessiro.desktop/logs", and symbolic links are not followed.
  return out.lexically_normal();
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in NUL, which getenv requires, hence the temporary string.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Result<std::filesystem::path> data_dir(const EnvLookup& env) {
  return resolve(env, "data", "XDG_DATA_HOME", ".local/share");
}
Result<std::filesystem::path> local_data_dir(const EnvLookup& env) {
  return resolve(env, "local data", "XDG_DATA_HOME", ".local/share");
}
Result<std::filesystem::path> cache_dir(const EnvLookup& env) {
  return resolve(env, "cache", "XDG_CACHE_HOME", ".cache");
}
Result<std::filesystem::path> config_dir(const EnvLookup& env) {
  return resolve(env, "config", "XDG_CONFIG_HOME", ".config");
}
Result<std::filesystem::path> log_dir(const EnvLookup& env) {
  return resolve(env, "log", "XDG_STATE_HOME", ".local/state", "logs");
}

}  // namespace qova::base
