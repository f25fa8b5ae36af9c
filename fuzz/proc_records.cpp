// The /proc records of other processes: any stat text gives the parent and
// start time or nothing, and any cmdline or environ record its entries,
// which join back to the record. The input is the stat text, a NUL, then
// the cmdline record.
#include <string>

#include "fuzz/target.h"
#include "platform/os/proc_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qova::fuzz::as_text(data, size);
  auto nul = text.find('\0');
  auto stat = text.substr(0, nul);
  auto record = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);

  if (auto f = qova::os::parse_stat(stat)) QOVA_FUZZ_CHECK(stat.find(')') != std::string_view::npos);
  (void)qova::os::parse_boot_time(stat);

  auto parts = qova::os::split_nul(record);
  std::string joined;
  for (const auto& p : parts) {
    QOVA_FUZZ_CHECK(p.find('\0') == std::string::npos);
    joined += p;
    joined += '\0';
  }
  // A record ends in a NUL, or its last entry is cut short.
  if (!record.empty() && record.back() != '\0') joined.pop_back();
  QOVA_FUZZ_CHECK(joined == record);
  return 0;
}
