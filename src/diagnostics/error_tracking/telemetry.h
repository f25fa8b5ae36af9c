#pragma once
// Who the error reports belong to, as the web client last told us, and the
// development-mode switch that picks the reports' environment: the module's
// state, `Telemetry`.
//
// The application has one, telemetry(): the error-report client's
// before-send hook reads it on every thread that reports, and the hang
// reporter waits on its first sign-in from before the start-up steps run
// until past the end of the run loop. It is therefore process-wide by nature,
// made on first use and never destroyed; the module's start-up step lends it
// to the command rows as managed state. A test makes its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::error_tracking {

struct TelemetryUser {
  std::string user_id;
  std::optional<std::string> email_hash;  // computed by the web client
  std::optional<std::string> org_id;      // the active organisation

  bool operator==(const TelemetryUser&) const = default;
};

// A one-shot latch that opens when a user is first known and never closes.
class SignInLatch {
 public:
  void open();
  // Blocks until open or until `timeout` (steady clock) has passed; answers
  // whether it is open.
  bool wait(std::chrono::steady_clock::duration timeout);
  bool is_open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Telemetry {
 public:
  Telemetry() = default;
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // True selects "staging", false (the start) "production".
  void set_dev_mode(bool dev) { dev_mode_.store(dev, std::memory_order_relaxed); }
  // "staging" or "production".
  const char* environment_name() const;

  // The stored user, copied out under its lock.
  std::optional<TelemetryUser> user() const;
  // Replaces the stored user; a present user also opens the first sign-in
  // (on every call, not only the first). The user's lock and the latch's
  // lock are never held together.
  void set_user(std::optional<TelemetryUser> user);

  // The latch of the first sign-in of this state's life.
  SignInLatch& first_sign_in() { return first_sign_in_; }

 private:
  std::atomic<bool> dev_mode_{false};
  mutable std::mutex user_mutex_;
  std::optional<TelemetryUser> user_;
  SignInLatch first_sign_in_;
};

// The application's (see above).
Telemetry& telemetry();

// What the error reports and the hang reporter read of the application's.
const char* environment_name();
std::optional<TelemetryUser> current_user();
bool wait_for_first_sign_in(std::chrono::steady_clock::duration timeout);

// `set_telemetry_dev_mode` {dev} and `set_telemetry_user` {userId, emailHash,
// orgId}, both synchronous, both answering null, on the Telemetry the call
// borrows as state.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::error_tracking
