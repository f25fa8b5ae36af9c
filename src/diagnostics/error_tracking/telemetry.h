#pragma once
// Who the error reports belong to, as the web client last told us, and the
// development-mode switch that picks the reports' environment.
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

// True selects "staging", false "production".
extern std::atomic<bool> DEV_MODE;

// "staging" or "production", from DEV_MODE.
const char* environment_name();

// The stored user, copied out under its lock.
std::optional<TelemetryUser> current_user();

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
// Never destroyed: the hang reporter may still wait on it while the process exits.
extern SignInLatch& FIRST_SIGN_IN;

// Replaces the stored user; a present user also opens FIRST_SIGN_IN (on
// every call, not only the first). The user's lock and the latch's lock are
// never held together.
void set_user(std::optional<TelemetryUser> user);

bool wait_for_first_sign_in(std::chrono::steady_clock::duration timeout);

// `set_telemetry_dev_mode` {dev} and `set_telemetry_user` {userId, emailHash,
// orgId}, both synchronous, both answering null.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::error_tracking
