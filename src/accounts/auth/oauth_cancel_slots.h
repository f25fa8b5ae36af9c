#pragma once
// The cancel signals of the browser sign-ins, by attempt id.
//
// The web client gives each browser sign-in a fresh attempt id and may end
// the attempt's wait with cancel_oauth_sign_in(id). One process-wide
// registry (src/accounts/oauth) holds the sending half of each attempt's signal; the
// attempt's wait holds the receiving half. An absent or empty id registers
// nothing, and a slot's release removes only its own entry (a newer
// attempt under the same id keeps its own).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::auth {

using OAuthCancelReceiver = oauth::CancelReceiver;
using OAuthCancelSlot = oauth::CancelSlot;

// Nothing for an absent or empty id (the attempt cannot be cancelled).
// Otherwise registers a fresh signal under the id; an older registration
// under the same id is discarded, which cancels its wait.
std::optional<std::pair<OAuthCancelSlot, OAuthCancelReceiver>> register_oauth_cancel(
    const std::optional<std::string>& attempt_id);

// Removes the entry under `attempt_id` and sends its signal. True only when
// an attempt's wait was still listening; false when there was no entry or
// its wait had already ended (the flow then runs to its end).
bool cancel_oauth_sign_in(std::string_view attempt_id);

namespace oauth_cancel_slots {
// How many attempts are registered (for tests and diagnostics).
std::size_t registered_count();
}  // namespace oauth_cancel_slots

}  // namespace qova_desktop_app_lib::auth
