/*
 * Connects the web client's command names to the sign-in module. Each body decodes its arguments,
 * calls one module function and turns the result into an Answer, keeping no state of its own.
 * QOVA_TRY leaves a body at the first argument that fails to decode, so the module function runs
 * only once they have all been read.
 */
#include "src/accounts/auth/session_commands.h"

#include "src/accounts/auth/magic_link.h"
#include "src/accounts/auth/otp_sign_in.h"
#include "src/accounts/auth/profile.h"
#include "src/accounts/auth/register_session.h"
#include "src/accounts/auth/sign_out.h"

namespace qova_desktop_app_lib::auth {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;

namespace {

// Turns a module result into the command's answer.
Answer answer(const Result<void>& r) {
  // An error leaves here as the command's failure; success has no value to give and becomes JSON
  // null.
  QOVA_TRY(r);
  return Json(nullptr);
}
Answer answer(const Result<AuthResult>& r) { return Json(QOVA_TRY(r).to_json()); }

// Neither address is required at this level, so a call with both or neither still reaches
// auth_send_otp.
Answer send_otp(const Call& call) {
  auto email = QOVA_TRY(call.opt_arg<std::string>("email"));
  auto whatsapp = QOVA_TRY(call.opt_arg<std::string>("whatsapp"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  return answer(auth_send_otp(email, whatsapp, dev));
}

// The decoding order decides which error the client sees: if both otp and dev are missing, the one
// about otp is reported.
Answer login(const Call& call) {
  auto email = QOVA_TRY(call.opt_arg<std::string>("email"));
  auto whatsapp = QOVA_TRY(call.opt_arg<std::string>("whatsapp"));
  auto otp = QOVA_TRY(call.arg<std::string>("otp"));
  auto firebase_key = QOVA_TRY(call.arg<std::string>("firebaseApiKey"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  return answer(auth_login(email, whatsapp, otp, firebase_key, dev));
}

Answer request_magic_link(const Call& call) {
  auto email = QOVA_TRY(call.arg<std::string>("email"));
  auto source = QOVA_TRY(call.arg<std::string>("source"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  return answer(auth_request_magic_link(email, source, dev));
}

Answer magic_link(const Call& call) {
  auto token = QOVA_TRY(call.arg<std::string>("token"));
  auto firebase_key = QOVA_TRY(call.arg<std::string>("firebaseApiKey"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  return answer(auth_magic_link(token, firebase_key, dev));
}

Answer register_session(const Call& call) {
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  // Null does not prove that the session was registered, since network, server and Firebase
  // failures are silent too.
  return answer(auth_register_session(dev));
}

Answer verify(const Call& call) {
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  // "invalid" and "offline" are successful answers; the command itself fails only when no verdict
  // could be reached.
  auto verdict = QOVA_TRY(verify_session(dev));
  return Json(std::string(verdict_name(verdict)));
}

Answer profile(const Call& call) {
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  auto profile = QOVA_TRY(refresh_profile(dev));
  return profile;
}

Answer sign_out(const Call& call) {
  auto uid = QOVA_TRY(call.opt_arg<std::string>("uid"));
  auto api_key = QOVA_TRY(call.opt_arg<std::string>("apiKey"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  auto all = QOVA_TRY(call.opt_arg<bool>("all"));
  // A missing `all` counts as false.
  return answer(auth_sign_out(uid, api_key, dev, all.value_or(false)));
}

Answer abort_login(const Call& call) {
  auto uid = QOVA_TRY(call.arg<std::string>("uid"));
  return answer(auth_abort_login(uid));
}

}  // namespace

// The names are the contract with the web client and need not match the function names here. The
// bodies block on keychain and network work, which is why they all use the async lane.
void register_session_commands(commands::Table& table) {
  table.add({.name = "auth_send_otp", .lane = Lane::Async, .body = send_otp});
  table.add({.name = "auth_login", .lane = Lane::Async, .body = login});
  table.add({.name = "auth_request_magic_link", .lane = Lane::Async, .body = request_magic_link});
  table.add({.name = "auth_magic_link", .lane = Lane::Async, .body = magic_link});
  table.add({.name = "auth_register_session", .lane = Lane::Async, .body = register_session});
  table.add({.name = "verify_session", .lane = Lane::Async, .body = verify});
  table.add({.name = "refresh_profile", .lane = Lane::Async, .body = profile});
  table.add({.name = "auth_sign_out", .lane = Lane::Async, .body = sign_out});
  table.add({.name = "auth_abort_login", .lane = Lane::Async, .body = abort_login});
}

}  // namespace qova_desktop_app_lib::auth
