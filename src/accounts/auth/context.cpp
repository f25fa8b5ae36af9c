#include "src/accounts/auth/context.h"

#include <mutex>

#include "platform/base/time.h"
#include "src/accounts/auth/sign_out.h"

namespace qova_desktop_app_lib::auth {
namespace {

std::mutex& context_mutex() {
  static std::mutex m;
  return m;
}
Context& installed() {
  static Context c;
  return c;
}

}  // namespace

void set_context(Context c) {
  std::lock_guard lock(context_mutex());
  installed() = std::move(c);
}

Context context() {
  Context c;
  {
    std::lock_guard lock(context_mutex());
    c = installed();
  }
  if (!c.keychain) c.keychain = qova::os::system_keychain();
  if (!c.clock) c.clock = [] { return qova::base::now().seconds; };
  if (!c.endpoints)
    c.endpoints = std::shared_ptr<const qova::net::Endpoints>(&qova::net::endpoints(), [](const auto*) {});
  if (!c.env) c.env = qova::base::process_env();
  if (c.revoke_delays.empty()) c.revoke_delays.assign(kRevokeSchedule.begin(), kRevokeSchedule.end());
  if (!c.stop_bridge) c.stop_bridge = stop_bridge;
  return c;
}

}  // namespace qova_desktop_app_lib::auth
