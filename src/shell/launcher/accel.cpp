/*
 * Turns shortcut text into a canonical accelerator, and that into the modifier mask and X keysym
 * to grab. parse_accel splits the text at the plus signs, upper-cases each part and asks
 * modifier_of first, then key_of, which tries the generated ranges before the alias and name
 * tables. to_hotkey sends the stored canonical name through key_of again to find its keysym. The
 * functions keep no state between calls, and a refused text comes back as an error value.
 */
#include "src/shell/launcher/accel.h"

#include <array>
#include <cctype>
#include <vector>

#include "src/shell/launcher/text.h"

namespace qova_desktop_app_lib::launcher {
namespace {

namespace sc = qova::shell::plugins::shortcuts;

struct KeyName {
  const char* canonical;
  // Not unique: MediaPlay and MediaPlayPause share 0x1008ff14, so they are different keys to
  // Accelerator but the same key to a grab.
  std::uint32_t keysym;
};

// Keys beyond the generated ranges (letters, digits, F1-F24, keypad digits).
constexpr KeyName kNamedKeys[] = {
    {"Space", 0x20},
    {"Enter", 0xff0d},
    {"Tab", 0xff09},
    {"Backspace", 0xff08},
    {"Delete", 0xffff},
    {"Escape", 0xff1b},
    {"Home", 0xff50},
    {"End", 0xff57},
    {"Insert", 0xff63},
    {"PageUp", 0xff55},
    {"PageDown", 0xff56},
    {"ArrowUp", 0xff52},
    {"ArrowDown", 0xff54},
    {"ArrowLeft", 0xff51},
    {"ArrowRight", 0xff53},
    {"Minus", 0x2d},
    {"Equal", 0x3d},
    {"BracketLeft", 0x5b},
    {"BracketRight", 0x5d},
    {"Backslash", 0x5c},
    {"Semicolon", 0x3b},
    {"Quote", 0x27},
    {"Comma", 0x2c},
    {"Period", 0x2e},
    {"Slash", 0x2f},
    {"Backquote", 0x60},
    {"NumpadAdd", 0xffab},
    {"NumpadSubtract", 0xffad},
    {"NumpadMultiply", 0xffaa},
    {"NumpadDivide", 0xffaf},
    {"NumpadDecimal", 0xffae},
    {"NumpadEnter", 0xff8d},
    {"NumpadEqual", 0xffbd},
    {"CapsLock", 0xffe5},
    {"NumLock", 0xff7f},
    {"ScrollLock", 0xff14},
    {"PrintScreen", 0xff61},
    {"Pause", 0xff13},
    // Media and volume keys (XF86 keysyms).
    {"AudioVolumeDown", 0x1008ff11},
    {"AudioVolumeMute", 0x1008ff12},
    {"AudioVolumeUp", 0x1008ff13},
    {"MediaPlay", 0x1008ff14},
    {"MediaPlayPause", 0x1008ff14},
    {"MediaStop", 0x1008ff15},
    {"MediaTrackPrevious", 0x1008ff16},
    {"MediaTrackNext", 0x1008ff17},
    {"MediaPause", 0x1008ff31},
};

// Short forms and other spellings, upper case, to the canonical name.
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"UP", "ArrowUp"},
    {"DOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},
    {"RIGHT", "ArrowRight"},
    {"NUMADD", "NumpadAdd"},
    {"NUMSUBTRACT", "NumpadSubtract"},
    {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMDIVIDE", "NumpadDivide"},
    {"NUMDECIMAL", "NumpadDecimal"},
    {"NUMENTER", "NumpadEnter"},
    {"NUMEQUAL", "NumpadEqual"},
    {"VOLUMEUP", "AudioVolumeUp"},
    {"VOLUMEDOWN", "AudioVolumeDown"},
    {"VOLUMEMUTE", "AudioVolumeMute"},
};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // The cast is needed because toupper is undefined for negative values, which non-ASCII bytes are
  // where char is signed.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint8_t> modifier_of(const std::string& word) {
  if (word == "SHIFT") return kShift;
  if (word == "CTRL" || word == "CONTROL") return kControl;
  if (word == "ALT" || word == "OPTION") return kOption;
  for (const char* w : {"SUPER", "CMD", "COMMAND", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL"})
    if (word == w) return kCommand;
  return std::nullopt;
}

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }

struct KeyInfo {
  // Owned rather than a pointer into the table, because names such as "KeyA" are built at run
  // time.
  std::string canonical;
  std::uint32_t keysym;
};

// The canonical key name and its keysym for an upper-cased key part.
std::optional<KeyInfo> key_of(const std::string& up) {
  // Letters: "A" or "KEYA".
  if ((up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') ||
      (up.size() == 4 && up.compare(0, 3, "KEY") == 0 && up[3] >= 'A' && up[3] <= 'Z')) {
    char l = up.back();
    // Latin letter keysyms equal the ASCII codes, and the lower-case one is used: "A" and "KEYA"
    // both give "KeyA" with 0x61.
    return KeyInfo{std::string("Key") + l, static_cast<std::uint32_t>(l - 'A' + 'a')};
  }
  // Digits: "0" or "DIGIT0".
  if ((up.size() == 1 && is_digit_char(up[0])) ||
      (up.size() == 6 && up.compare(0, 5, "DIGIT") == 0 && is_digit_char(up[5]))) {
    char d = up.back();
    return KeyInfo{std::string("Digit") + d, static_cast<std::uint32_t>(d)};
  }
  // Keypad digits: "NUM0" or "NUMPAD0".
  if ((up.size() == 4 && up.compare(0, 3, "NUM") == 0 && is_digit_char(up[3])) ||
      (up.size() == 7 && up.compare(0, 6, "NUMPAD") == 0 && is_digit_char(up[6]))) {
    char d = up.back();
    // "NUM5" gives "Numpad5" with 0xffb0 + 5 = 0xffb5.
    return KeyInfo{std::string("Numpad") + d, 0xffb0u + static_cast<std::uint32_t>(d - '0')};
  }
  // F1 to F24.
  if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F' && is_digit_char(up[1]) &&
      (up.size() == 2 || is_digit_char(up[2])) && up[1] != '0') {
    // One or two digits remain here, so stoi can neither throw nor overflow. "F5" gives 0xffbe + 4
    // = 0xffc2, while "F25" is refused.
    int n = std::stoi(up.substr(1));
    if (n >= 1 && n <= 24) return KeyInfo{up, 0xffbeu + static_cast<std::uint32_t>(n - 1)};
    return std::nullopt;
  }
  // An alias is first rewritten to its canonical name in upper case, the form the table search
  // compares: "UP" becomes "ARROWUP" and finds "ArrowUp". A name that is no alias is searched as
  // it is.
  std::string wanted = up;
  for (const auto& [alias, canonical] : kAliases)
    if (up == alias) wanted = upper_ascii(canonical);
  for (const auto& k : kNamedKeys)
    if (upper_ascii(k.canonical) == wanted) return KeyInfo{k.canonical, k.keysym};
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return text::trim(text); }

qova::base::Result<Accelerator> parse_accel(std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return qova::base::fail("Empty shortcut.");
  auto invalid = [&] { return qova::base::fail("\"" + std::string(trimmed) + "\" isn't a valid shortcut."); };

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = trimmed.find('+', start);
    // Empty parts are kept so that the loop below can refuse them: "Ctrl+" yields "Ctrl" and "",
    // and a lone "+" yields two empty parts.
    parts.push_back(trim_white_space(trimmed.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  Accelerator accel;
  bool have_key = false;
  for (auto part : parts) {
    // Once a key is found nothing may follow it, so "A+Ctrl" and "A+B" are both refused.
    if (part.empty() || have_key) return invalid();
    auto up = upper_ascii(part);
    if (auto m = modifier_of(up)) {
      // Repeated modifiers merge, which makes "Ctrl+Control+A" equal to "Ctrl+A".
      accel.modifiers |= *m;
      continue;
    }
    auto key = key_of(up);
    if (!key) return invalid();
    accel.key = key->canonical;
    have_key = true;
  }
  // Reached with modifiers alone, as in "Ctrl+Shift".
  if (!have_key) return invalid();
  return accel;
}

Hotkey to_hotkey(const Accelerator& accel) {
  Hotkey h;
  if (accel.modifiers & kShift) h.modifiers |= sc::kShift;
  if (accel.modifiers & (kControl | kCommand)) h.modifiers |= sc::kControl;
  if (accel.modifiers & kOption) h.modifiers |= sc::kAlt;
  // parse_accel made the name, so it is always in the table.
  if (auto k = key_of(upper_ascii(accel.key))) h.keysym = k->keysym;
  return h;
}

}  // namespace qova_desktop_app_lib::launcher
