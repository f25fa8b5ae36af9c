/*
 * Answers the web client's questions about who is signed in and puts the module's commands into
 * the command table. The key and session queries go through the session services, which may fail
 * with a sentence for the user. The e-mail and profile queries read what is stored and turn a
 * missing value into JSON null.
 */
#include "src/accounts/auth/stored_identity_commands.h"

#include <exception>

#include "platform/rt/pool.h"
#include "src/accounts/auth/browser_sign_in_commands.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/identity_files.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_commands.h"
#include "src/accounts/auth/session_store.h"

namespace qova_desktop_app_lib::auth {

using commands::Answer;
using commands::Json;

Answer get_stored_email() {
  auto email = read_email();
  if (!email) return Json(nullptr);
  return Json(std::move(*email));
}

Answer get_stored_api_key() {
  auto key = QOVA_TRY(stored_api_key());
  return Json(std::move(key));
}

Answer get_stored_session() {
  // The guard must live until the function returns: current_session_locked relies on it, and it
  // also covers the e-mail read below.
  auto held = lock_session();
  if (!held) return qova::base::fail(held.error().message);
  auto session = current_session_locked(*held);
  // Only the sentence is passed on; the kind of the session error is dropped here.
  if (!session) return qova::base::fail(session.error().message);
  // Read under the lock, so the pair is the one a single sign-in left.
  auto email = read_email();
  Json out = Json::object();
  // The client's "apiKey" is the session's ID token, not the legacy key from the keychain.
  out["apiKey"] = session->id_token;
  out["email"] = email ? Json(std::move(*email)) : Json(nullptr);
  out["uid"] = session->uid;
  return out;
}

Answer get_stored_profile() {
  // Only reads: no session lock, no cache, no refresh, no network.
  auto keychain = QOVA_TRY(context()).keychain;
  std::optional<NativeSession> stored;
  try {
    auto read = qova::rt::run_blocking([keychain] { return read_native_session(*keychain); });
    // A failed read and a missing item both leave `stored` empty and so end as null, as does an
    // exception from the blocking pool.
    if (read && *read) stored = std::move(**read);
  } catch (const std::exception&) {
    return Json(nullptr);
  }
  if (!stored) return Json(nullptr);
  // The profile is asked for by the uid just read from the keychain, which ties the answer to the
  // stored user.
  auto profile = read_owned_profile(stored->uid);
  if (!profile) return Json(nullptr);
  return std::move(*profile);
}

void register_commands(commands::Table& table) {
  using commands::Call;
  using commands::Lane;
  table.add({.name = "get_stored_email", .lane = Lane::Async, .body = [](const Call&) { return get_stored_email(); }});
  table.add(
      {.name = "get_stored_api_key", .lane = Lane::Async, .body = [](const Call&) { return get_stored_api_key(); }});
  table.add(
      {.name = "get_stored_session", .lane = Lane::Async, .body = [](const Call&) { return get_stored_session(); }});
  table.add(
      {.name = "get_stored_profile", .lane = Lane::Async, .body = [](const Call&) { return get_stored_profile(); }});
  register_session_commands(table);
  register_browser_sign_in_commands(table);
}

}  // namespace qova_desktop_app_lib::auth
