// The custom connector's start reply: any body gives the sign-in link and
// pending id, both not empty, or one of the two sentences; a link that is
// given is then judged as a web address.
#include "fuzz/target.h"
#include "src/accounts/custom_mcp/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = qova_desktop_app_lib::custom_mcp;
  auto reply = mcp::read_start_reply(qova::fuzz::as_text(data, size));
  if (!reply) {
    const auto& m = reply.error().message;
    QOVA_FUZZ_CHECK(m == mcp::kStartNotJson || m == mcp::kStartNoLink);
    return 0;
  }
  QOVA_FUZZ_CHECK(!reply->auth_url.empty() && !reply->pending_id.empty());
  (void)mcp::is_web_url(reply->auth_url);
  (void)mcp::is_reference(reply->pending_id);
  return 0;
}
