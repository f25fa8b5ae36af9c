#pragma once
// Meeting reminder cards: small floating windows "reminder-<n>" at the
// top-right of the primary display that stack downwards in fixed slots.
// A card's page shows the meeting and closes its own window; a closed
// card frees its slot for the next one. Labels are never reused within a
// process.
//
// Threading: show_meeting_reminder runs on the main thread; the slot set
// and the sequence counter may be used from any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::reminders {

using qova::base::Result;

inline constexpr int kWidth = 360;
inline constexpr int kHeight = 116;
inline constexpr int kTop = 24;
inline constexpr int kSlotPitch = 128;

struct ReminderPayload {
  std::string title;
  std::string start;
  std::uint32_t lead_minutes = 0;
  std::optional<std::string> meeting_url;
  std::optional<std::string> location;
};

// Slot numbers held by open cards.
struct SlotSet {
  std::mutex mutex;
  std::set<std::uint32_t> slots;
};
extern SlotSet OCCUPIED_SLOTS;
// The number of the next card's label.
extern std::atomic<std::uint64_t> REMINDER_SEQ;

// "reminder.html?title=..&start=..&lead=..&url=..&location=.."
std::string page_address(const ReminderPayload& payload);
// The cards' x on the primary display (1440 points wide without one).
int card_x(const std::optional<qova::shell::Monitor>& primary);

Result<void> show_meeting_reminder(qova::shell::App& app, const ReminderPayload& payload);
// Frees a slot; a slot not held changes nothing.
void release_stack_slot(std::uint32_t slot);

// show_meeting_reminder: synchronous, argument `payload`.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::reminders

namespace qova_desktop_app_lib::commands {
template <>
struct Decode<reminders::ReminderPayload> {
  static Result<reminders::ReminderPayload> from(const Json& v);
};
}  // namespace qova_desktop_app_lib::commands
