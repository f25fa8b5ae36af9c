#pragma once
// What the auth module runs against: the keychain, the clock, the endpoints
// and the environment that locates the user's config folder. The
// application uses the defaults (the system keychain, the realtime clock,
// the process endpoints and environment); tests install their own.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/xdg.h"
#include "platform/net/endpoints.h"
#include "platform/os/keychain.h"

namespace qova_desktop_app_lib::auth {

struct Context {
  std::shared_ptr<qova::os::Keychain> keychain;  // null: the system keychain
  std::function<std::int64_t()> clock;           // Unix seconds; null: the realtime clock
  std::shared_ptr<const qova::net::Endpoints> endpoints;  // null: the process endpoints
  qova::base::EnvLookup env;                     // null: the process environment
};

// Replaces the module's context (fields left empty take their default).
// Meant for start-up and tests; thread-safe, takes effect for later calls.
void set_context(Context context);

// The context in use, with every default filled in.
Context context();

}  // namespace qova_desktop_app_lib::auth
