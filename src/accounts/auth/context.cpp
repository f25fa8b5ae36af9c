/*
 * Keeps the session state in use and resolves the context the auth services run against. Start-up
 * installs a state, session_state hands it out or fails when there is none, and context_of fills
 * the gaps in a copy of that state's context.
 */
#include "src/accounts/auth/context.h"

#include <mutex>

#include "platform/base/time.h"
#include "src/accounts/auth/session_state.h"
#include "src/accounts/auth/sign_out.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::auth {
namespace {

// Where the module's services find the state in use.
commands::StateInUse<SessionState>& state_in_use() {
  // A function-local static is built on first use, and its initialization is thread-safe.
  static commands::StateInUse<SessionState> s;
  return s;
}

}  // namespace

Context SessionState::given_context() const {
  std::lock_guard lock(context_mutex_);
  // Returns a copy made under the lock, so callers use it without holding the mutex.
  return context_;
}

void SessionState::set_context(Context context) {
  std::lock_guard lock(context_mutex_);
  context_ = std::move(context);
}

void install_session_state(const std::shared_ptr<SessionState>& state) { state_in_use().install(state); }

Result<std::shared_ptr<SessionState>> session_state() {
  if (auto state = state_in_use().get()) return state;
  return std::unexpected(session_other(std::string(kSignInNotRunning)));
}

Context context_of(const SessionState& state) {
  Context c = state.given_context();
  if (!c.keychain) c.keychain = qova::os::system_keychain();
  if (!c.clock) c.clock = [] { return qova::base::now().seconds; };
  // The empty deleter lets a shared_ptr refer to the process-wide endpoints without owning them.
  if (!c.endpoints)
    c.endpoints = std::shared_ptr<const qova::net::Endpoints>(&qova::net::endpoints(), [](const auto*) {});
  if (!c.env) c.env = qova::base::process_env();
  // An empty list therefore can't be used to ask for no revocation attempts.
  if (c.revoke_delays.empty()) c.revoke_delays.assign(kRevokeSchedule.begin(), kRevokeSchedule.end());
  if (!c.stop_bridge) c.stop_bridge = stop_bridge;
  return c;
}

Result<Context> context() { return context_of(*QOVA_TRY(session_state())); }

}  // namespace qova_desktop_app_lib::auth
