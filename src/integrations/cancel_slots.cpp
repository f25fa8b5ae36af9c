#include "src/integrations/cancel_slots.h"

namespace qova_desktop_app_lib::integrations {
namespace {

// SLOTS: created on first use, kept for the whole process.
oauth::CancelRegistry& slots() {
  static auto* s = new oauth::CancelRegistry(oauth::CancelPolicy{true, false});
  return *s;
}

}  // namespace

std::optional<std::pair<CancelSlot, CancelReceiver>> register_cancel(const std::optional<std::string>& attempt_id) {
  return slots().register_attempt(attempt_id);
}

bool cancel_connect(std::string_view attempt_id) { return slots().cancel(attempt_id); }

std::size_t cancel_slots::registered_count() { return slots().registered_count(); }

}  // namespace qova_desktop_app_lib::integrations
