#include "src/diagnostics/error_tracking/telemetry.h"

#include <utility>

namespace qova_desktop_app_lib::error_tracking {

std::atomic<bool> DEV_MODE{false};
SignInLatch& FIRST_SIGN_IN = *new SignInLatch;

namespace {
std::mutex g_user_mutex;
std::optional<TelemetryUser> g_user;
}  // namespace

const char* environment_name() { return DEV_MODE.load(std::memory_order_relaxed) ? "staging" : "production"; }

std::optional<TelemetryUser> current_user() {
  std::lock_guard lock(g_user_mutex);
  return g_user;
}

void SignInLatch::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool SignInLatch::wait(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return open_; });
  return open_;
}

bool SignInLatch::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

void set_user(std::optional<TelemetryUser> user) {
  const bool present = user.has_value();
  {
    std::lock_guard lock(g_user_mutex);
    g_user = std::move(user);
  }
  if (present) FIRST_SIGN_IN.open();
}

bool wait_for_first_sign_in(std::chrono::steady_clock::duration timeout) { return FIRST_SIGN_IN.wait(timeout); }

void register_commands(commands::Table& table) {
  table.add({"set_telemetry_dev_mode", commands::Lane::Main, [](const commands::Call& call) -> commands::Answer {
               auto dev = QOVA_TRY(call.arg<bool>("dev"));
               DEV_MODE.store(dev, std::memory_order_relaxed);
               return commands::Reply{};
             }});
  table.add({"set_telemetry_user", commands::Lane::Main, [](const commands::Call& call) -> commands::Answer {
               auto user_id = QOVA_TRY(call.opt_arg<std::string>("userId"));
               auto email_hash = QOVA_TRY(call.opt_arg<std::string>("emailHash"));
               auto org_id = QOVA_TRY(call.opt_arg<std::string>("orgId"));
               if (!user_id) {
                 set_user(std::nullopt);
               } else {
                 set_user(TelemetryUser{std::move(*user_id), std::move(email_hash), std::move(org_id)});
               }
               return commands::Reply{};
             }});
}

}  // namespace qova_desktop_app_lib::error_tracking
