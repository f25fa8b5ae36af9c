#pragma once
// What the auth module runs against: the keychain, the clock, the endpoints,
// the environment that locates the user's config folder, the revocation
// schedule and the bridge stop. The application uses the defaults (the
// system keychain, the realtime clock, the process endpoints and
// environment, the product schedule, the bridge's service); a test gives
// its own state its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/xdg.h"
#include "platform/net/endpoints.h"
#include "platform/os/keychain.h"

namespace qova_desktop_app_lib::auth {

struct Context {
  std::shared_ptr<qova::os::Keychain> keychain;           // null: the system keychain
  std::function<std::int64_t()> clock;                    // Unix seconds; null: the realtime clock
  std::shared_ptr<const qova::net::Endpoints> endpoints;  // null: the process endpoints
  qova::base::EnvLookup env;                              // null: the process environment
  // Waits before each revocation attempt after a sign-out; empty: the
  // product schedule 0, 5, 15, 30, 60, 120 s (sign_out.h).
  std::vector<std::chrono::milliseconds> revoke_delays;
  // Stops the browser bridge before a revocation; null: the bridge's own
  // stop (sign_out.h).
  std::function<void()> stop_bridge;
};

class SessionState;

// The context of `state` with every default filled in.
Context context_of(const SessionState& state);

// The same for the state in use (session_state.h); fails when none is.
qova::base::Result<Context> context();

}  // namespace qova_desktop_app_lib::auth
