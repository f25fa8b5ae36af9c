// RFC 3339 date-times: a text that is read is written back by
// format_rfc3339 as one that reads to the same instant and offset.
#include "fuzz/target.h"
#include "platform/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qova::base;
  auto text = qova::fuzz::as_text(data, size);
  Rfc3339Options strict;
  strict.strict_separator = true;
  auto lax = parse_rfc3339_with_offset(text);
  auto tight = parse_rfc3339_with_offset(text, strict);
  if (tight) QOVA_FUZZ_CHECK(lax.has_value());
  if (lax) {
    auto plain = parse_rfc3339(text);
    QOVA_FUZZ_CHECK(plain.has_value() && *plain == lax->instant);
    auto written = format_rfc3339(lax->instant, FractionDigits::Auto, lax->offset_minutes);
    auto back = parse_rfc3339_with_offset(written, strict);
    QOVA_FUZZ_CHECK(back.has_value());
    QOVA_FUZZ_CHECK(back->instant == lax->instant && back->offset_minutes == lax->offset_minutes);
  }
  return 0;
}
