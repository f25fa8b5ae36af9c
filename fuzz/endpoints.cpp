// The endpoints overlay: a refused overlay leaves the value unchanged.
#include "platform/net/endpoints.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qova::net::Endpoints;
  auto base = Endpoints::defaults();
  auto value = base;
  auto done = value.overlay_json(qova::fuzz::as_text(data, size));
  if (!done) QOVA_FUZZ_CHECK(value == base);
  return 0;
}
