// base64 and base64url in every padding mode: decoding never crashes, and
// decoded bytes encode back to a text that decodes to them again.
#include "platform/base/base64.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qova::base;
  auto text = qova::fuzz::as_text(data, size);
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
    for (auto padding : {Padding::Required, Padding::None, Padding::Optional}) {
      auto bytes = base64_decode(text, alphabet, padding);
      if (!bytes) continue;
      auto written_padding = padding == Padding::Optional ? Padding::None : padding;
      auto written = base64_encode(*bytes, alphabet, written_padding);
      auto back = base64_decode(written, alphabet, padding);
      QOVA_FUZZ_CHECK(back.has_value() && *back == *bytes);
    }
  }
  // The raw bytes encode and decode unchanged.
  auto round = base64url_decode(base64url_encode(text));
  QOVA_FUZZ_CHECK(round.has_value() && *round == text);
  round = base64_decode(base64_encode(text));
  QOVA_FUZZ_CHECK(round.has_value() && *round == text);
  return 0;
}
