#pragma once
// Accelerator texts ("CmdOrCtrl+Shift+Space") of the launcher shortcut.
//
// Grammar (matching is case-insensitive): the text is split at "+", each
// part trimmed of white space; a text without "+" is a single key with no
// modifier. Modifier words:
//   SHIFT                                        Shift
//   CTRL, CONTROL                                Control
//   ALT, OPTION                                  Option
//   SUPER, CMD, COMMAND, CMDORCTRL, CMDORCONTROL,
//   COMMANDORCTRL, COMMANDORCONTROL              Command
// Any other part is the key and must be the last part; key names are the
// UI Events code names with short forms (see accel.cpp). A missing key, an
// empty part, a part after the key or an unknown key name makes the text
// invalid. Two accelerators are equal when their modifier sets and keys
// are.
//
// Grabbing on X11 (to_hotkey): Command stands for Control, as the
// "CmdOrCtrl" words say on a system without a Command key; an accelerator
// that names both Command and Control grabs Control once. So distinct
// accelerators can share one grab ("Cmd+A" and "Ctrl+A"); callers that
// register and unregister compare grabs, not texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/shell/plugins/global_shortcuts.h"

namespace qova_desktop_app_lib::launcher {

enum Modifier : std::uint8_t {
  kShift = 1 << 0,
  kControl = 1 << 1,
  kOption = 1 << 2,
  kCommand = 1 << 3,
};

struct Accelerator {
  std::uint8_t modifiers = 0;
  std::string key;  // the canonical code name: "Space", "KeyA", "Digit1", "F5", "ArrowUp", ...
  bool operator==(const Accelerator&) const = default;
};

// Trims the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// "Empty shortcut." for a text that is empty after trimming; otherwise
// "\"{trimmed}\" isn't a valid shortcut." for one the grammar refuses.
qova::base::Result<Accelerator> parse_accel(std::string_view text);

using Hotkey = qova::shell::plugins::shortcuts::Hotkey;
Hotkey to_hotkey(const Accelerator& accel);

}  // namespace qova_desktop_app_lib::launcher
