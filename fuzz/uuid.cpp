// UUID parsing: a parsed UUID's text parses to the same bytes.
#include "platform/base/uuid.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qova::base::Uuid;
  auto text = qova::fuzz::as_text(data, size);
  auto id = Uuid::parse(text);
  if (id) {
    auto again = Uuid::parse(id->to_string());
    QOVA_FUZZ_CHECK(again.has_value() && *again == *id);
    auto simple = Uuid::parse(id->to_simple());
    if (simple) QOVA_FUZZ_CHECK(*simple == *id);
  }
  return 0;
}
