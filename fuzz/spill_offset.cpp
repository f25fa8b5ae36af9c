// The spill append's offset header: an optional "+" and decimal digits
// within 64 bits, nothing else. An offset read is the number the digits
// spell; anything refused has a byte that is not a digit, no digit, or a
// value past 64 bits.
#include <string>

#include "fuzz/target.h"
#include "src/stores/memory_spill/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace spill = qova_desktop_app_lib::memory_spill;
  auto text = qova::fuzz::as_text(data, size);
  auto offset = spill::parse_offset(text);
  auto digits = text.starts_with('+') ? text.substr(1) : text;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits) {
    QOVA_FUZZ_CHECK(!offset);
    return 0;
  }
  // The value by long division in text, compared with the one read.
  auto first = digits.find_first_not_of('0');
  auto significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  const std::string max = "18446744073709551615";
  const bool fits = significant.size() < max.size() || (significant.size() == max.size() && significant <= max);
  QOVA_FUZZ_CHECK(offset.has_value() == fits);
  if (offset) QOVA_FUZZ_CHECK(std::to_string(*offset) == significant);
  return 0;
}
