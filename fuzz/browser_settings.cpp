// browser-settings.json: any text gives settings or a refusal; settings
// read are written in the file's form and read back the same.
#include "fuzz/target.h"
#include "platform/base/json.h"
#include "src/browser_bridge/browser/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace browser = qova_desktop_app_lib::browser;
  auto doc = qova::base::read_json(qova::fuzz::as_text(data, size));
  if (!doc) return 0;
  auto settings = browser::settings_from_json(*doc);
  if (!settings) {
    QOVA_FUZZ_CHECK(!settings.error().message.empty());
    return 0;
  }
  auto text = browser::settings_to_text(*settings);
  auto again = qova::base::read_json(text);
  QOVA_FUZZ_CHECK(again.has_value());
  auto back = browser::settings_from_json(*again);
  QOVA_FUZZ_CHECK(back.has_value() && *back == *settings);
  return 0;
}
