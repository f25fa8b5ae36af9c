#pragma once
// The services of the auth module that other modules use. They are the only
// ways to obtain the session, the bearer key, the key for one given user and
// the identity for release operations; callers take the key per request and
// never store it. All of them block: call them from async workers.
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/stored_identity_commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::auth {

// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::auth
