// launcher-settings.json and its accelerator: any file text gives the
// stored shortcut or the default, and any shortcut text an accelerator or
// a sentence. An accelerator read is written back as a text that reads to
// the same accelerator, and always has a key to grab.
#include <string>

#include "fuzz/target.h"
#include "platform/base/json.h"
#include "src/shell/launcher/accel.h"

namespace {

namespace launcher = qova_desktop_app_lib::launcher;

void check_accel(std::string_view text) {
  auto accel = launcher::parse_accel(text);
  if (!accel) {
    const auto& m = accel.error().message;
    QOVA_FUZZ_CHECK(m == "Empty shortcut." || m.ends_with("\" isn't a valid shortcut."));
    return;
  }
  QOVA_FUZZ_CHECK(!accel->key.empty());
  QOVA_FUZZ_CHECK(launcher::to_hotkey(*accel).keysym != 0);
  std::string again;
  if (accel->modifiers & launcher::kShift) again += "Shift+";
  if (accel->modifiers & launcher::kControl) again += "Ctrl+";
  if (accel->modifiers & launcher::kOption) again += "Alt+";
  if (accel->modifiers & launcher::kCommand) again += "Cmd+";
  again += accel->key;
  auto back = launcher::parse_accel(again);
  QOVA_FUZZ_CHECK(back.has_value() && *back == *accel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qova::fuzz::as_text(data, size);
  check_accel(text);
  // The settings file as the launcher reads it: the "shortcut" string of an
  // object.
  auto doc = qova::base::read_json(text);
  if (!doc || !doc->is_object()) return 0;
  auto it = doc->find("shortcut");
  if (it != doc->end() && it->is_string()) check_accel(it->get_ref<const std::string&>());
  return 0;
}
