// The bridge's status lines: any output, read in any pieces, publishes
// lines that are valid UTF-8, hold no line break and keep to the cap (with
// the mark when cut); how the output is split into reads changes nothing.
// The first byte picks the read size and whether the rest is repeated
// (to reach the cap).
#include <algorithm>
#include <optional>
#include <string>

#include "fuzz/target.h"
#include "platform/base/utf8.h"
#include "src/browser_bridge/bridge_log/bridge_log.h"

namespace {

namespace bl = qova_desktop_app_lib::bridge_log;

struct Outcome {
  std::optional<std::string> last;
  std::size_t published = 0;
};

void check_line(const std::string& line) {
  QOVA_FUZZ_CHECK(qova::base::is_valid_utf8(line));
  QOVA_FUZZ_CHECK(line.find('\n') == std::string::npos);
  // Each byte kept may become one U+FFFD (three bytes).
  QOVA_FUZZ_CHECK(line.size() <= 3 * bl::kLineCap + bl::kTruncationSuffix.size());
}

Outcome read_in_pieces(std::string_view output, std::size_t piece) {
  bl::StatusLines lines;
  Outcome out;
  auto take = [&] {
    if (auto line = lines.take_latest()) {
      check_line(*line);
      out.last = std::move(line);
      ++out.published;
    }
  };
  for (std::size_t at = 0; at < output.size(); at += piece) {
    lines.push(output.substr(at, piece));
    take();
  }
  lines.end();
  take();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3F);
  auto rest = qova::fuzz::as_text(data + 1, size - 1);
  std::string output(rest);
  if ((data[0] & 0x80) && !rest.empty()) {
    const std::size_t copies = std::min<std::size_t>(64, 2 * bl::kLineCap / rest.size() + 1);
    for (std::size_t i = 1; i < copies; ++i) output += rest;
  }
  auto pieces = read_in_pieces(output, piece);
  auto whole = read_in_pieces(output, bl::kReadSize);
  QOVA_FUZZ_CHECK(pieces.last == whole.last);
  QOVA_FUZZ_CHECK(pieces.published >= whole.published);
  return 0;
}
