// The loopback sign-in callback servers' request reading: any bytes give
// parameters, and decoded values are what the raw ones say.
#include "fuzz/target.h"
#include "src/accounts/auth/loopback_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = qova_desktop_app_lib::auth;
  auto params = auth::parse_callback_request(qova::fuzz::as_text(data, size));
  for (const auto& [key, value] : params) {
    auto decoded = auth::decode_callback_value(value);
    QOVA_FUZZ_CHECK(decoded.size() <= value.size() || decoded == value);
    QOVA_FUZZ_CHECK(auth::constant_time_equals(value, value));
  }
  return 0;
}
