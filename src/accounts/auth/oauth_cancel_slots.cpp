/*
 * Forwards registering, cancelling and counting of browser sign-ins to the registry behind
 * oauth::sign_in_cancels(), so nothing here holds state and every call sees the same attempts.
 */
#include "src/accounts/auth/oauth_cancel_slots.h"

namespace qova_desktop_app_lib::auth {
namespace {

oauth::CancelRegistry& slots() { return oauth::sign_in_cancels(); }

}  // namespace

std::optional<std::pair<OAuthCancelSlot, OAuthCancelReceiver>> register_oauth_cancel(
    const std::optional<std::string>& attempt_id) {
  return slots().register_attempt(attempt_id);
}

bool cancel_oauth_sign_in(std::string_view attempt_id) { return slots().cancel(attempt_id); }

std::size_t oauth_cancel_slots::registered_count() { return slots().registered_count(); }

}  // namespace qova_desktop_app_lib::auth
