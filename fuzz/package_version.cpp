// npm's package.json: any text gives the version string or nothing, and a
// version given is text that can be compared and shown.
#include "fuzz/target.h"
#include "platform/base/utf8.h"
#include "src/browser_bridge/browser/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace browser = qova_desktop_app_lib::browser;
  auto version = browser::package_version(qova::fuzz::as_text(data, size));
  if (version) QOVA_FUZZ_CHECK(qova::base::is_valid_utf8(*version));
  return 0;
}
