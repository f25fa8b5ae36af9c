#pragma once
// The four asynchronous commands through which the web client reads the
// stored identity at start-up. None takes an argument; any window may call
// them.
//   get_stored_email    the stored e-mail address or null; never fails
//   get_stored_api_key  the bearer key; fails with the session sentence
//   get_stored_session  {"apiKey", "email", "uid"}; fails with the session sentence
//   get_stored_profile  the owned profile or null; never fails, never refreshes
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::auth {

commands::Answer get_stored_email();
commands::Answer get_stored_api_key();
commands::Answer get_stored_session();
commands::Answer get_stored_profile();

// Every row of the auth module: these four, then the sign-in and session
// commands (session_commands.h).
void register_commands(commands::Table& table);

}  // namespace qova_desktop_app_lib::auth
