#pragma once
// Launch at login as an XDG autostart entry: the desktop entry
// $XDG_CONFIG_HOME/autostart/<id>.desktop (default ~/.config/autostart),
// which desktop sessions start at login.
//
// enable() writes the entry atomically (folder created when missing);
// disable() removes it (absent already: success); is_enabled() is true when
// the entry exists and is neither Hidden nor switched off with
// X-GNOME-Autostart-enabled=false. Arguments are quoted for the Exec key as
// the Desktop Entry Specification asks, so a path with blanks or quotes
// starts the same program; a path or argument with a line break is refused.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/xdg.h"

namespace qova::shell::plugins::autostart {

struct Options {
  std::string app_id;                // the entry's file name without ".desktop"
  std::string app_name;              // Name=
  std::filesystem::path executable;  // empty: the running executable
  std::vector<std::string> args;
};

class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(Options options, base::EnvLookup env = base::process_env());

  base::Result<void> enable() const;
  base::Result<void> disable() const;
  base::Result<bool> is_enabled() const;

  // Where the entry lives.
  base::Result<std::filesystem::path> entry_path() const;
  // The entry's text, as enable() writes it.
  base::Result<std::string> entry_text() const;

 private:
  Options options_;
  base::EnvLookup env_;
};

// One argument quoted for an Exec key (before the key's own escaping).
std::string quote_exec_arg(std::string_view arg);

}  // namespace qova::shell::plugins::autostart
