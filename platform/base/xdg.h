#pragma once
// The application's folders, after the XDG Base Directory Specification
// (0.8), for the identifier com.tessiro.desktop:
//
//   data_dir()        $XDG_DATA_HOME/com.tessiro.desktop     (default ~/.local/share)
//   local_data_dir()  the same folder on Linux; a separate function because
//                     macOS tells them apart (Application Support vs. its
//                     non-synced twin), so callers keep the distinction
//   cache_dir()       $XDG_CACHE_HOME/com.tessiro.desktop    (default ~/.cache)
//   config_dir()      $XDG_CONFIG_HOME/com.tessiro.desktop   (default ~/.config)
//   log_dir()         $XDG_STATE_HOME/com.tessiro.desktop/logs (default ~/.local/state)
//
// log_dir: the XDG basedir rules put logs in the state home ("actions history (logs,
// history, recently used files, ...)"), and macOS's ~/Library/Logs/<id> is
// likewise outside the data folder; the "logs" sub-folder leaves room for
// other state beside it.
//
// Each folder is resolved on its own: the XDG variable is used when it is
// set to an absolute path (the basedir rules say relative values are invalid and
// must be ignored; an empty one counts as unset); otherwise HOME, when set to
// an absolute path, gives the default. When neither is usable the result is
// an Error (code "NO_DIR") naming both variables. Nothing is created; callers
// create folders when they first write.
//
// The environment is read through an EnvLookup, so tests pass a map instead
// of calling setenv (which races with other threads reading it).
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova::base {

// The code of a folder that cannot be found.
inline constexpr std::string_view kNoDirCode = "NO_DIR";

inline constexpr std::string_view kAppIdentifier = "com.tessiro.desktop";

// Returns the variable's value, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup process_env();
// A fixed map, for tests.
EnvLookup env_from_map(std::map<std::string, std::string, std::less<>> vars);

Result<std::filesystem::path> data_dir(const EnvLookup& env = process_env());
Result<std::filesystem::path> local_data_dir(const EnvLookup& env = process_env());
Result<std::filesystem::path> cache_dir(const EnvLookup& env = process_env());
Result<std::filesystem::path> config_dir(const EnvLookup& env = process_env());
Result<std::filesystem::path> log_dir(const EnvLookup& env = process_env());

}  // namespace qova::base
