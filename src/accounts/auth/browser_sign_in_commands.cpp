/*
 * Connects the browser sign-ins to the command table. A call's JSON arguments are decoded first,
 * the three config types through the shared string_record, and then passed to the sign-in
 * function, whose result or error becomes the answer. The sign-ins run on the async lane because
 * they block, while the cancel command runs on the main lane and reaches a waiting attempt through
 * the shared cancel registry.
 */
#include "src/accounts/auth/browser_sign_in_commands.h"

#include <array>

#include <fmt/format.h>

#include "src/accounts/auth/sso.h"
#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::commands {

namespace {

// A record of string fields from an object (by key) or an array (by
// position, exactly as many as there are fields).
template <std::size_t N>
Result<std::array<std::string, N>> string_record(const Json& v, const char* name,
                                                 const std::array<const char*, N>& keys) {
  std::array<std::string, N> out;
  if (v.is_array()) {
    // The length must match exactly: a one-element array for GoogleConfig fails with "invalid
    // length 1, expected struct GoogleConfig with 2 elements". The check also keeps the indexing
    // below within both arrays.
    if (v.size() != N)
      return qova::base::fail(
          fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(), name, N, N == 1 ? "" : "s"));
    for (std::size_t i = 0; i < N; ++i) {
      auto s = QOVA_TRY(Decode<std::string>::from(v[i]));
      out[i] = std::move(s);
    }
    return out;
  }
  // Anything that is neither an array nor an object, such as a string or null, ends here as a type
  // error.
  if (!v.is_object()) return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
  for (std::size_t i = 0; i < N; ++i) {
    // Looks up just the wanted keys, which is why extra members do no harm. The first field that
    // fails to decode ends the whole record.
    auto s = QOVA_TRY(field<std::string>(v, keys[i]));
    out[i] = std::move(s);
  }
  return out;
}

}  // namespace

Result<auth::GoogleConfig> Decode<auth::GoogleConfig>::from(const Json& v) {
  // The key order here fixes which string lands in which struct member. Both are plain strings, so
  // swapping the keys or the members would still compile and silently exchange the two values.
  auto r = QOVA_TRY(string_record<2>(v, "GoogleConfig", {"clientId", "firebaseApiKey"}));
  return auth::GoogleConfig{std::move((r)[0]), std::move((r)[1])};
}

Result<auth::MicrosoftConfig> Decode<auth::MicrosoftConfig>::from(const Json& v) {
  auto r = QOVA_TRY(string_record<2>(v, "MicrosoftConfig", {"clientId", "firebaseApiKey"}));
  return auth::MicrosoftConfig{std::move((r)[0]), std::move((r)[1])};
}

Result<auth::AppleConfig> Decode<auth::AppleConfig>::from(const Json& v) {
  auto r = QOVA_TRY(string_record<1>(v, "AppleConfig", {"servicesId"}));
  return auth::AppleConfig{std::move((r)[0])};
}

}  // namespace qova_desktop_app_lib::commands

namespace qova_desktop_app_lib::auth {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;

namespace {

// An error passes through unchanged; only a successful result is converted to JSON.
Answer auth_answer(const Result<AuthResult>& r) { return Json(QOVA_TRY(r).to_json()); }

}  // namespace

void register_browser_sign_in_commands(commands::Table& table) {
  // In the order of the command table.
  table.add({.name = "apple_sign_in", .lane = Lane::Async, .body = [](const Call& call) -> Answer {
               // Arguments are decoded before the sign-in starts, so a malformed call fails
               // without any request or browser window.
               auto config = QOVA_TRY(call.arg<AppleConfig>("config"));
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               QOVA_TRY(apple_sign_in(config, dev));
               // Null reports only that the browser was asked to open; the session itself doesn't
               // exist yet.
               return Json(nullptr);
             }});
  table.add({.name = "cancel_oauth_sign_in", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               auto attempt = QOVA_TRY(call.arg<std::string>("attemptId"));
               // The boolean comes straight from the registry that register_attempt_cancel fills,
               // so the id must equal the attemptId given to the sign-in.
               return Json(oauth::sign_in_cancels().cancel(attempt));
             }});
  table.add({.name = "sso_sign_in", .lane = Lane::Async, .body = [](const Call& call) -> Answer {
               auto email = QOVA_TRY(call.arg<std::string>("email"));
               auto key = QOVA_TRY(call.arg<std::string>("firebaseApiKey"));
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               // Optional: a call without an attemptId still signs in but can't be cancelled by
               // id.
               auto attempt = QOVA_TRY(call.opt_arg<std::string>("attemptId"));
               return auth_answer(sso_sign_in(email, key, dev, attempt));
             }});
  table.add({.name = "sso_discover", .lane = Lane::Async, .body = [](const Call& call) -> Answer {
               auto email = QOVA_TRY(call.arg<std::string>("email"));
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               auto found = QOVA_TRY(sso_discover(email, dev));
               return Json(found);
             }});
  table.add({.name = "microsoft_sign_in", .lane = Lane::Async, .body = [](const Call& call) -> Answer {
               auto config = QOVA_TRY(call.arg<MicrosoftConfig>("config"));
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               auto attempt = QOVA_TRY(call.opt_arg<std::string>("attemptId"));
               return auth_answer(microsoft_sign_in(config, dev, attempt));
             }});
  table.add({.name = "google_sign_in", .lane = Lane::Async, .body = [](const Call& call) -> Answer {
               auto config = QOVA_TRY(call.arg<GoogleConfig>("config"));
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               auto attempt = QOVA_TRY(call.opt_arg<std::string>("attemptId"));
               return auth_answer(google_sign_in(config, dev, attempt));
             }});
}

}  // namespace qova_desktop_app_lib::auth
