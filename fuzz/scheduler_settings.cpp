// The scheduler's settings file: any text gives the launch-at-login flag
// or a refusal; a flag read is written in the file's form and reads back
// the same.
#include "fuzz/target.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"
#include "src/scheduler/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sched = qova_desktop_app_lib::scheduler;
  auto text = qova::fuzz::as_text(data, size);
  if (!qova::base::is_valid_utf8(text)) return 0;  // the loader reads nothing else
  auto doc = qova::base::read_json(text);
  if (!doc) return 0;
  auto settings = sched::settings_from_json(*doc);
  if (!settings) {
    QOVA_FUZZ_CHECK(!settings.error().message.empty());
    return 0;
  }
  auto file = sched::settings_file_text(*settings);
  auto again = qova::base::read_json(file);
  QOVA_FUZZ_CHECK(again.has_value());
  auto back = sched::settings_from_json(*again);
  QOVA_FUZZ_CHECK(back.has_value() && *back == *settings);
  return 0;
}
