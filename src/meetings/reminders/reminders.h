#pragma once
// Meeting reminder cards: small floating windows "reminder-<n>" at the
// top-right of the primary display that stack downwards in fixed slots.
// A card's page shows the meeting and closes its own window; a closed
// card frees its slot for the next one. Labels are never reused within a
// process.
//
// The slots held and the number of the next label are the module's state,
// a Reminders made by its start-up step for the App.
//
// Threading: show_meeting_reminder runs on the main thread; a Reminders
// may be used from any thread.
#include <cstdint>
#include <map>
#include <memory>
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

// The cards of one App: the slot numbers held by open cards, the slot of
// each card by label and the number of the next card's label.
class Reminders {
 public:
  // Made for `app`: a card's window destroyed gives its slot back.
  static std::shared_ptr<Reminders> watch(qova::shell::App& app);

  // The lowest free slot, now held.
  std::uint32_t take_slot();
  // Frees a slot; a slot not held changes nothing.
  void release_slot(std::uint32_t slot);
  // The label of the next card, "reminder-<n>"; never the same twice.
  std::string next_label();
  // The card `label` holds `slot` until its window is destroyed.
  void hold(const std::string& label, std::uint32_t slot);
  // The window `label` was destroyed: its card's slot is freed.
  void window_gone(std::string_view label);

  std::set<std::uint32_t> held_slots() const;
  std::uint64_t labels_given() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> slots_;
  std::map<std::string, std::uint32_t, std::less<>> by_label_;
  std::uint64_t next_ = 0;
};

// "reminder.html?title=..&start=..&lead=..&url=..&location=.."
std::string page_address(const ReminderPayload& payload);
// The cards' x on the primary display (1440 points wide without one).
int card_x(const std::optional<qova::shell::Monitor>& primary);

Result<void> show_meeting_reminder(qova::shell::App& app, Reminders& reminders, const ReminderPayload& payload);

// show_meeting_reminder: synchronous, argument `payload`, with the managed
// Reminders.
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
