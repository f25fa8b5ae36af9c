/*
 * Forwards registering, cancelling and counting of connect attempts to the registry that
 * oauth::connect_cancels() returns. No state is kept here, so an attempt registered directly with
 * that registry is visible through these functions too.
 */
#include "src/accounts/integrations/cancel_slots.h"

namespace qova_desktop_app_lib::integrations {
namespace {

oauth::CancelRegistry& slots() { return oauth::connect_cancels(); }

}  // namespace

std::optional<std::pair<CancelSlot, CancelReceiver>> register_cancel(const std::optional<std::string>& attempt_id) {
  return slots().register_attempt(attempt_id);
}

bool cancel_connect(std::string_view attempt_id) { return slots().cancel(attempt_id); }

std::size_t cancel_slots::registered_count() { return slots().registered_count(); }

}  // namespace qova_desktop_app_lib::integrations
