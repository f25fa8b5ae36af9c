// Semantic versions: what is read is written back as the same version, and
// the order is consistent with itself.
#include "platform/base/semver.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qova::base::SemVer;
  auto text = qova::fuzz::as_text(data, size);
  // Two versions split at the first blank, to compare them.
  auto blank = text.find(' ');
  auto first = text.substr(0, blank);
  auto a = SemVer::parse(first, true);
  if (a) {
    auto back = SemVer::parse(a->to_string());
    QOVA_FUZZ_CHECK(back.has_value() && back->identical(*a));
    QOVA_FUZZ_CHECK((*a <=> *a) == 0);
  }
  if (blank != std::string_view::npos) {
    auto b = SemVer::parse(text.substr(blank + 1));
    if (a && b) {
      auto ab = *a <=> *b;
      auto ba = *b <=> *a;
      QOVA_FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    }
  }
  return 0;
}
