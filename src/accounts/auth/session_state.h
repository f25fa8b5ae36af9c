#pragma once
// The auth module's state: what it runs against (its context and the hooks
// of the browser sign-ins), the session lock, the session cache, the sign-in
// counter, the outcome of the latest refresh and the running revocation
// tasks. The module's start-up step makes
// one and registers it with the App's managed state; a test makes its own.
//
// The module's services reach the state in use through session_state(),
// which shares its ownership: a keychain task, a refresh or a revocation
// under way keeps the state it began with, however late it ends. The state
// installed last is the one in use while anyone holds it; with none (before
// the start-up step, after teardown, a test that installed none) every
// service fails with kSignInNotRunning rather than work on a state of its
// own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/rt/cancel.h"
#include "platform/rt/semaphore.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/auth/session_record.h"

namespace qova_desktop_app_lib::auth {

class SessionState {
 public:
  explicit SessionState(Context context = {}) : context_(std::move(context)) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // The context as given; auth::context_of() fills in the defaults.
  Context given_context() const;
  void set_context(Context context);

  // The hooks as given; auth::hooks_of() fills in the defaults.
  BrowserSignInHooks given_hooks() const {
    std::lock_guard lock(context_mutex_);
    return hooks_;
  }
  void set_hooks(BrowserSignInHooks hooks) {
    std::lock_guard lock(context_mutex_);
    hooks_ = std::move(hooks);
  }

  // The session lock (first come, first served).
  qova::rt::Semaphore& lock() { return lock_; }

  // The cached session, copied in and out under its own mutex. A new cached
  // session withdraws the standing refresh outcome.
  void cache(std::optional<NativeSession> session);
  std::optional<NativeSession> cached() const;

  // The sessions persist_session stored in this state's life.
  std::uint64_t login_epoch() const { return login_epoch_.load(); }
  void count_login() { login_epoch_.fetch_add(1); }

  // The outcome of the latest refresh request, handed to the callers that
  // queued for the session lock while it ran: a burst of callers behind a
  // failing token server makes one request, not one each. Written and read
  // under the session lock.
  std::uint64_t refreshes_ended() const;
  void record_refresh(const Result<NativeSession>& result);
  // The outcome of a refresh that ended after `seen`, if one is still standing.
  std::optional<Result<NativeSession>> refresh_since(std::uint64_t seen) const;

  // The running revocation tasks and the token that ends their waits.
  struct Revocations {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    qova::rt::CancelToken cancel;
  };
  Revocations& revocations() { return revocations_; }

 private:
  mutable std::mutex context_mutex_;
  Context context_;
  BrowserSignInHooks hooks_;
  qova::rt::Semaphore lock_{1};
  mutable std::mutex cache_mutex_;
  std::optional<NativeSession> cache_;
  std::atomic<std::uint64_t> login_epoch_{0};
  mutable std::mutex refresh_mutex_;
  std::uint64_t refreshes_ended_ = 0;
  std::optional<Result<NativeSession>> refresh_;
  Revocations revocations_;
};

// Makes `state` the one in use (held weakly: it goes with its owner).
void install_session_state(const std::shared_ptr<SessionState>& state);

// The state in use, or kSignInNotRunning; see above.
Result<std::shared_ptr<SessionState>> session_state();

}  // namespace qova_desktop_app_lib::auth
