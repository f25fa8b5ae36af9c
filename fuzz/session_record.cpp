// The stored session record: a record that is read and valid is written
// back as one that reads to the same session.
#include "src/accounts/auth/session_record.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = qova_desktop_app_lib::auth;
  auto session = auth::decode_session_record(qova::fuzz::as_text(data, size));
  if (!session) return 0;
  auto valid = auth::validate_stored_session(*session);
  if (!valid) return 0;
  auto text = auth::encode_session_record(*valid);
  if (!text) return 0;
  auto back = auth::decode_session_record(*text);
  QOVA_FUZZ_CHECK(back.has_value());
  // The record never carries the ID token, only its fingerprint.
  QOVA_FUZZ_CHECK(back->id_token.empty());
  auto expected = *valid;
  expected.id_token.clear();
  if (valid->id_token.empty()) {
    QOVA_FUZZ_CHECK(*back == expected);
  } else {
    expected.id_token_fingerprint = back->id_token_fingerprint;
    QOVA_FUZZ_CHECK(*back == expected);
  }
  return 0;
}
