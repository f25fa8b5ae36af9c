#pragma once
// The cancel signals of tool connects and custom MCP server connects, by
// attempt id.
//
// The web client gives each connect an attempt id and may end it with
// unifiedto_cancel_connect(id). One process-wide registry (src/accounts/oauth)
// holds the sending half of each attempt's signal; the connect's wait holds
// the receiving half. Both kinds of connect register in this one registry,
// so their ids share one space.
//
// A slot removes whatever entry is stored under its id at that moment, so
// when two connects share an id, the first one's end cancels the second
// one too. The web client uses a fresh id per attempt, so this only
// matters for a misbehaving caller, where ending both attempts is the safe
// outcome.
//
// Any present id, the empty one included, is registered; an absent id
// registers nothing and the connect cannot be cancelled.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::integrations {

using CancelReceiver = oauth::CancelReceiver;
using CancelSlot = oauth::CancelSlot;

// Nothing for an absent id. Otherwise stores a fresh signal under the id
// (an older sender under the same id is dropped, which cancels that
// attempt) and returns the slot with the receiver.
std::optional<std::pair<CancelSlot, CancelReceiver>> register_cancel(const std::optional<std::string>& attempt_id);

// unifiedto_cancel_connect: removes the entry under `attempt_id` and fires
// it. True when the attempt's wait still listened; false for an unknown id
// or when the receiver was already gone.
bool cancel_connect(std::string_view attempt_id);

namespace cancel_slots {
// How many attempts are registered (tests and diagnostics).
std::size_t registered_count();
}  // namespace cancel_slots

}  // namespace qova_desktop_app_lib::integrations
