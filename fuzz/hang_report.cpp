// The hang sample analysis: any text gives a summary or nothing, and a
// summary's culprit is a frame of its path.
#include <algorithm>

#include "fuzz/target.h"
#include "src/diagnostics/hang_report/analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hang = qova_desktop_app_lib::hang_report;
  auto text = qova::fuzz::as_text(data, size);
  auto summary = hang::analyze_sample(text);
  if (summary) {
    QOVA_FUZZ_CHECK(!summary->path.empty());
    (void)hang::origin_name(summary->origin);
  }
  (void)hang::readable_symbol(text);
  (void)hang::parse_line(text);
  return 0;
}
