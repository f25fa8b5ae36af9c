// Firebase's token replies: any body read as the sign-in flows read it
// gives a session or a sentence; a session made is valid, keeps the ID
// token only in memory with its fingerprint, and expires in the future.
#include "fuzz/target.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/firebase.h"
#include "src/accounts/auth/session_record.h"

// What the readers set up on first use is set up before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static constexpr std::string_view kReplies[] = {
      R"({"idToken":"h.eyJzdWIiOiJ1c2VyLTEifQ.s","refreshToken":"r","expiresIn":"3600","localId":"u"})",
      R"({"id_token":"a.b.c","refresh_token":"r","expires_in":3600,"user_id":"u"})",
      R"({"idToken":"","expiresIn":"x"})",
  };
  for (auto reply : kReplies) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = qova_desktop_app_lib::auth;
  auto text = qova::fuzz::as_text(data, size);
  // An ID token's claims are read from whatever token a reply carries.
  (void)auth::string_claim_from_id_token(text, "sub");
  auto json = auth::read_reply_json(text);
  if (!json) return 0;
  auto check = [](const qova::base::Result<auth::NativeSession>& s) {
    if (!s) {
      QOVA_FUZZ_CHECK(!s.error().message.empty());
      return;
    }
    QOVA_FUZZ_CHECK(!s->refresh_token.empty() && !s->id_token.empty());
    QOVA_FUZZ_CHECK(s->id_token_fingerprint == auth::id_token_fingerprint(s->id_token));
    QOVA_FUZZ_CHECK(auth::validate_stored_session(*s).has_value());
  };
  check(auth::session_from_firebase_response(*json, "key"));
  check(auth::session_from_custom_token_response(*json, "key"));
  check(auth::session_from_firebase_response_for_uid(*json, "key", "uid-1"));
  return 0;
}
