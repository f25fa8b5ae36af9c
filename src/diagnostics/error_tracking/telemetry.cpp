/*
 * Holds the process-wide telemetry state and offers it to the reporting code through free
 * functions and to the web client through two commands. A command that stores a user also opens a
 * latch, which releases threads blocked until the first sign-in. The user and the latch have
 * separate locks, the development switch is an atomic.
 */
#include "src/diagnostics/error_tracking/telemetry.h"

#include <utility>

namespace qova_desktop_app_lib::error_tracking {

Telemetry& telemetry() {
  static auto* t = new Telemetry;  // never destroyed: the hang reporter may still wait on it while the process exits
  return *t;
}

const char* Telemetry::environment_name() const {
  // Relaxed order is enough because the flag guards no other data.
  return dev_mode_.load(std::memory_order_relaxed) ? "staging" : "production";
}

std::optional<TelemetryUser> Telemetry::user() const {
  std::lock_guard lock(user_mutex_);
  return user_;
}

void Telemetry::set_user(std::optional<TelemetryUser> user) {
  // Taken before the move below; the latch opens after the user is stored, so a thread it wakes
  // can already read a user.
  const bool present = user.has_value();
  {
    std::lock_guard lock(user_mutex_);
    user_ = std::move(user);
  }
  if (present) first_sign_in_.open();
}

const char* environment_name() { return telemetry().environment_name(); }

std::optional<TelemetryUser> current_user() { return telemetry().user(); }

bool wait_for_first_sign_in(std::chrono::steady_clock::duration timeout) {
  return telemetry().first_sign_in().wait(timeout);
}

void SignInLatch::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool SignInLatch::wait(std::chrono::steady_clock::duration timeout) {
  // Fixed before the lock is taken, so time spent getting the mutex counts towards the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups and returns at once when the latch opened before the
  // wait began.
  cv_.wait_until(lock, deadline, [&] { return open_; });
  return open_;
}

bool SignInLatch::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

void register_commands(commands::Table& table) {
  table.add({.name = "set_telemetry_dev_mode",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto* state = QOVA_TRY(call.state<Telemetry>("telemetry"));
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               state->set_dev_mode(dev);
               return commands::Reply{};
             }});
  table.add({.name = "set_telemetry_user",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto* state = QOVA_TRY(call.state<Telemetry>("telemetry"));
               auto user_id = QOVA_TRY(call.opt_arg<std::string>("userId"));
               auto email_hash = QOVA_TRY(call.opt_arg<std::string>("emailHash"));
               auto org_id = QOVA_TRY(call.opt_arg<std::string>("orgId"));
               // Without a user id the other two values are ignored and the stored user is
               // cleared; the latch stays open after such a sign-out.
               if (!user_id) {
                 state->set_user(std::nullopt);
               } else {
                 state->set_user(TelemetryUser{std::move(*user_id), std::move(email_hash), std::move(org_id)});
               }
               return commands::Reply{};
             }});
}

}  // namespace qova_desktop_app_lib::error_tracking
