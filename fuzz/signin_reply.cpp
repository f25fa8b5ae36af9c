// Replies of the auth host: any body is read with the strict reader, and
// every field the sign-in flows pick from it (tokens, state, the single
// sign-on flag and the refusal sentences) gives a value or nothing. The
// first byte is the reply's status.
#include "fuzz/target.h"
#include "platform/base/utf8.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/otp_sign_in.h"
#include "src/accounts/auth/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = qova_desktop_app_lib::auth;
  if (size == 0) return 0;
  static constexpr std::uint16_t kStatuses[] = {200, 204, 400, 401, 403, 404, 409, 429, 500, 503};
  const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
  auto body = qova::fuzz::as_text(data + 1, size - 1);

  // The profile verdict reads the raw body, JSON or not.
  for (std::string_view bearer : {"api_legacy", "eyJ.a.b"}) (void)auth::verdict_for_status(true, status, body, bearer);

  auto json = auth::read_reply_json(body);
  if (!json) {
    QOVA_FUZZ_CHECK(!json.error().message.empty());
    return 0;
  }
  if (auto token = auth::sign_in_token(*json)) QOVA_FUZZ_CHECK(qova::base::is_valid_utf8(*token));
  for (std::string_view key : {"state", "token", "id_token", "message", "code", "email"}) {
    if (auto value = auth::string_member(*json, key)) QOVA_FUZZ_CHECK(qova::base::is_valid_utf8(*value));
  }
  (void)auth::is_sso_required(status, *json);
  auto message = auth::string_member(*json, "message").value_or("");
  QOVA_FUZZ_CHECK(!auth::whatsapp_send_error(status, message).empty());
  return 0;
}
