// The integration broker's reply: any body gives the consent address (empty
// when absent) and the reconnect intent, or the not-JSON sentence.
#include "fuzz/target.h"
#include "src/accounts/integrations/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace integrations = qova_desktop_app_lib::integrations;
  auto reply = integrations::read_broker_reply(qova::fuzz::as_text(data, size));
  if (!reply) QOVA_FUZZ_CHECK(reply.error().message == integrations::kBrokerNotJson);
  return 0;
}
