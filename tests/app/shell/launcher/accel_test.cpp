// Accelerator grammar, equality and the X11 grab, and the context text.
#include "src/shell/launcher/accel.h"

#include <gtest/gtest.h>

#include "src/shell/launcher/text.h"

namespace qova_desktop_app_lib::launcher {
namespace {

namespace sc = qova::shell::plugins::shortcuts;

// Checks the way from shortcut text to key grab and the cleaning of application names. parse_accel
// turns a text into modifier bits and one canonical key name, and to_hotkey turns that into an X11
// keysym and modifier mask. Two texts are equal when their bits and key agree, however they are
// spelled. Hotkeys can coincide where accelerators differ, because Command is grabbed as Control.
// context_from_name stands apart from these and works on plain names.
TEST(ParseAccel, ValidTexts) {
  // Parts are split at the plus sign, stripped of white space, Unicode's included, and matched
  // without regard to case. Modifier bits are combined, so repeated words add nothing: six names
  // for Command leave kCommand alone. Short key names become full ones, such as k to KeyK, 1 to
  // Digit1, Num7 to Numpad7 and Up to ArrowUp. A key needs no modifier.
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", kCommand | kShift, "Space"},
      {"cmd+shift+space", kCommand | kShift, "Space"},
      {"  ctrl + alt + k  ", kControl | kOption, "KeyK"},
      {"\xC2\xA0"
       "Control+Option+KeyZ"
       "\xE3\x80\x80",
       kControl | kOption, "KeyZ"},  // NBSP, ideographic space
      {"SUPER+COMMAND+CMDORCONTROL+COMMANDORCTRL+COMMANDORCONTROL+CMDORCTRL+1", kCommand, "Digit1"},
      {"Shift+Shift+Digit9", kShift, "Digit9"},
      {"F1", 0, "F1"},
      {"f24", 0, "F24"},
      {"A", 0, "KeyA"},
      {"Alt+Up", kOption, "ArrowUp"},
      {"Alt+arrowdown", kOption, "ArrowDown"},
      {"Ctrl+Num7", kControl, "Numpad7"},
      {"Ctrl+NUMPAD7", kControl, "Numpad7"},
      {"Ctrl+NumAdd", kControl, "NumpadAdd"},
      {"Ctrl+PageDown", kControl, "PageDown"},
      {"Shift+Backquote", kShift, "Backquote"},
      {"Ctrl+PrintScreen", kControl, "PrintScreen"},
      {"AudioVolumeUp", 0, "AudioVolumeUp"},
      {"Ctrl+MediaPlayPause", kControl, "MediaPlayPause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_accel(c.text);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->modifiers, c.modifiers);
    EXPECT_EQ(a->key, c.key);
  }
}

TEST(ParseAccel, InvalidTextsGiveTheSentences) {
  // The sentence quotes the text without its outer white space but with everything inside kept, as
  // in "Ctrl+ +A". Exactly one key is needed and it must come last, so A+Ctrl, Ctrl+A+B and
  // Ctrl+Shift all fail. Function keys run from F1 to F24, and a leading zero as in F01 isn't
  // accepted.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "Empty shortcut."},
      {" \t\n", "Empty shortcut."},
      {"Ctrl+Bogus", "\"Ctrl+Bogus\" isn't a valid shortcut."},
      {"  Ctrl+Bogus  ", "\"Ctrl+Bogus\" isn't a valid shortcut."},
      {"Ctrl+", "\"Ctrl+\" isn't a valid shortcut."},
      {"+A", "\"+A\" isn't a valid shortcut."},
      {"Ctrl++A", "\"Ctrl++A\" isn't a valid shortcut."},
      {"Ctrl+ +A", "\"Ctrl+ +A\" isn't a valid shortcut."},
      {"A+Ctrl", "\"A+Ctrl\" isn't a valid shortcut."},
      {"Ctrl+A+B", "\"Ctrl+A+B\" isn't a valid shortcut."},
      {"Ctrl+Shift", "\"Ctrl+Shift\" isn't a valid shortcut."},
      {"Hyper+Space", "\"Hyper+Space\" isn't a valid shortcut."},
      {"Ctrl+F25", "\"Ctrl+F25\" isn't a valid shortcut."},
      {"Ctrl+F0", "\"Ctrl+F0\" isn't a valid shortcut."},
      {"Ctrl+F01", "\"Ctrl+F01\" isn't a valid shortcut."},
      {"Ctrl+KeyAA", "\"Ctrl+KeyAA\" isn't a valid shortcut."},
      {"Ctrl+Digit10", "\"Ctrl+Digit10\" isn't a valid shortcut."},
      {"Ctrl+Num10", "\"Ctrl+Num10\" isn't a valid shortcut."},
      {"Ctrl+é", "\"Ctrl+é\" isn't a valid shortcut."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_accel(c.text);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, c.error);
  }
}

TEST(ParseAccel, EqualityIgnoresCaseAndModifierWords) {
  // Compares the parsed forms, so spelling and the order of modifiers drop out.
  auto eq = [](const char* a, const char* b) { return parse_accel(a).value() == parse_accel(b).value(); };
  EXPECT_TRUE(eq("cmd+shift+space", "CmdOrCtrl+Shift+Space"));
  EXPECT_TRUE(eq("Super+A", "CommandOrControl+KeyA"));
  EXPECT_TRUE(eq("Option+Up", "alt+ArrowUp"));
  EXPECT_TRUE(eq("Shift+Ctrl+1", "control+shift+Digit1"));
  EXPECT_FALSE(eq("Ctrl+A", "Cmd+A")) << "Control and Command are different modifiers";
  EXPECT_FALSE(eq("Ctrl+A", "Ctrl+Shift+A"));
  EXPECT_FALSE(eq("Ctrl+1", "Ctrl+Num1"));
}

TEST(ToHotkey, CommandGrabsControlOnce) {
  // The expected masks use the bits of the shortcuts plugin, not the unqualified ones that
  // parse_accel returns. Cmd+Ctrl+A has two modifiers but a single Control bit in the mask.
  // Letters give the keysym of the small letter, 0x61 for A, even with Shift absent from the text.
  // Function keys count up from F1: 0xffbe plus 23 is 0xffd5 for F24.
  struct Case {
    const char* text;
    std::uint32_t keysym;
    std::uint16_t modifiers;
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", 0x20, sc::kControl | sc::kShift},
      {"Ctrl+Shift+Space", 0x20, sc::kControl | sc::kShift},
      {"Cmd+Ctrl+A", 0x61, sc::kControl},
      {"Alt+F1", 0xffbe, sc::kAlt},
      {"F24", 0xffd5, 0},
      {"Shift+Numpad5", 0xffb5, sc::kShift},
      {"Ctrl+Enter", 0xff0d, sc::kControl},
      {"Ctrl+Z", 0x7a, sc::kControl},
      {"Ctrl+Quote", 0x27, sc::kControl},
      {"Ctrl+ArrowLeft", 0xff51, sc::kControl},
      {"AudioVolumeMute", 0x1008ff12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = to_hotkey(parse_accel(c.text).value());
    EXPECT_EQ(h.keysym, c.keysym);
    EXPECT_EQ(h.modifiers, c.modifiers);
  }
}

TEST(Context, CleansControlCharactersAndWhiteSpace) {
  // Control characters become spaces, runs of white space shrink to one and the ends are trimmed.
  // In the first row U+0085 and the two spaces after it make three, of which one is left. A name
  // with nothing left gives no context, and longer names are cut at 64 characters.
  struct Case {
    std::string raw;
    std::optional<std::string> context;
  } cases[] = {
      {"Google\tChrome\xC2\x85  Canary", "Google Chrome Canary"},  // tab, U+0085, a run of spaces
      {"  Qova  ", "Qova"},
      {"Term\x7final\xC2\x9Fx", "Term inal x"},  // DEL and U+009F become spaces
      {"a\xC2\xA0"
       "b",
       "a b"},  // NBSP is white space
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},  // invalid UTF-8 becomes U+FFFD
      {"", std::nullopt},
      {"\t\n \x01", std::nullopt},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(text::context_from_name(c.raw), c.context);
  }
  // 64 characters, not bytes.
  std::string accents;
  // 70 characters of two bytes each, 140 bytes in all.
  for (int i = 0; i < 70; ++i) accents += "\xC3\xA9";
  auto cut = text::context_from_name(accents);
  ASSERT_TRUE(cut);
  // 64 characters are left, each still whole; a cut at 64 bytes would have kept only 32.
  EXPECT_EQ(cut->size(), 128u);
}

}  // namespace
}  // namespace qova_desktop_app_lib::launcher
