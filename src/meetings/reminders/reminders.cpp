/*
 * Shows meeting reminders as floating cards stacked down the right side of the primary display.
 * Showing one takes a slot, which sets its height on the screen, and a fresh window label, then
 * creates and shows the window. Once the window is made, the label is tied to the slot, and the
 * window's destruction event frees both. The mutex covers the slots, the label map and the
 * counter, and is held only inside the small bookkeeping methods.
 */
#include "src/meetings/reminders/reminders.h"

#include <algorithm>

#include "platform/shell/plugins/desktop.h"
#include "src/shell/macos_panel/floating.h"

namespace qova_desktop_app_lib::reminders {

using qova::shell::App;

std::shared_ptr<Reminders> Reminders::watch(App& app) {
  auto reminders = std::make_shared<Reminders>();
  // The hook holds only a weak reference, so it does not keep Reminders alive and does nothing
  // once it is gone.
  std::weak_ptr<Reminders> weak = reminders;
  app.on_window_event([weak](App&, const std::string& label, qova::shell::WindowEvent& ev) {
    if (ev.kind != qova::shell::WindowEventKind::Destroyed) return;
    if (auto held = weak.lock()) held->window_gone(label);
  });
  return reminders;
}

std::uint32_t Reminders::take_slot() {
  std::lock_guard lock(mutex_);
  std::uint32_t slot = 0;
  // The set is in ascending order, so the first mismatch is the lowest free slot: with 0, 1 and 3
  // held, the walk stops at 3 and returns 2. A closed card's gap is therefore filled before the
  // stack grows.
  for (auto held : slots_) {
    if (held != slot) break;
    ++slot;
  }
  slots_.insert(slot);
  return slot;
}

void Reminders::release_slot(std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  slots_.erase(slot);
}

std::string Reminders::next_label() {
  std::lock_guard lock(mutex_);
  // The counter only moves forward, so a label is not reused even though slots are; a late
  // destruction event cannot free a newer card's slot.
  return "reminder-" + std::to_string(next_++);
}

void Reminders::hold(const std::string& label, std::uint32_t slot) {
  std::lock_guard lock(mutex_);
  by_label_[label] = slot;
}

void Reminders::window_gone(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = by_label_.find(label);
  // The hook reports other windows too; a label not held here is ignored, as is a second event for
  // the same card.
  if (it == by_label_.end()) return;
  slots_.erase(it->second);
  by_label_.erase(it);
}

std::set<std::uint32_t> Reminders::held_slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

std::uint64_t Reminders::labels_given() const {
  std::lock_guard lock(mutex_);
  return next_;
}

std::string page_address(const ReminderPayload& p) {
  using macos_panel::encode_value;
  return "reminder.html?title=" + encode_value(p.title) + "&start=" + encode_value(p.start) +
         "&lead=" + std::to_string(p.lead_minutes) + "&url=" + encode_value(p.meeting_url) +
         "&location=" + encode_value(p.location);
}

int card_x(const std::optional<qova::shell::Monitor>& primary) {
  auto d = macos_panel::display_points(primary);
  int ox = primary ? primary->position.x : 0;
  // Leaves 16 points to the right of the card; on a display too narrow for that, the card starts
  // at the left edge.
  return ox + static_cast<int>(std::max(d.width - kWidth - 16, 0.0));
}

Result<void> show_meeting_reminder(App& app, Reminders& reminders, const ReminderPayload& payload) {
  const std::uint32_t slot = reminders.take_slot();
  const std::string label = reminders.next_label();
  const auto address = page_address(payload);
  const auto primary = qova::shell::plugins::desktop::primary_monitor(app);
  const int x = card_x(primary);
  const int oy = primary ? primary->position.y : 0;

  // From the moment the window exists its destruction frees the slot; a
  // window that is never made gives it back here.
  bool made = false;
  auto created =
      macos_panel::create_floating(app, macos_panel::floating_window(label, address, {kWidth, kHeight}, false),
                                   {x, oy + kTop + kSlotPitch * static_cast<int>(slot)}, "reminders", "card", [&] {
                                     made = true;
                                     reminders.hold(label, slot);
                                   });
  if (!created) {
    // Creation can also fail after the window was made. The slot then belongs to the label and is
    // left to the destruction event, since releasing it here as well could free it after another
    // card had taken it.
    if (!made) reminders.release_slot(slot);
    return std::unexpected(created.error());
  }
  auto w = *created;
  // If showing fails, the window already holds its slot, so it is closed and the slot is not
  // released directly.
  if (auto shown = w->show(); !shown) {
    (void)w->close();
    return std::unexpected(shown.error());
  }
  return {};
}

void register_commands(commands::Table& table) {
  using commands::Answer;
  using commands::Call;
  using commands::Json;
  table.add({.name = "show_meeting_reminder", .lane = commands::Lane::Main, .body = [](const Call& call) -> Answer {
               auto payload = QOVA_TRY(call.arg<ReminderPayload>("payload"));
               auto app = QOVA_TRY(call.state<App>("app"));
               auto reminders = QOVA_TRY(call.state<Reminders>("reminders"));
               QOVA_TRY(show_meeting_reminder(*app, *reminders, payload));
               return Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::reminders

namespace qova_desktop_app_lib::commands {

Result<reminders::ReminderPayload> Decode<reminders::ReminderPayload>::from(const Json& v) {
  using reminders::ReminderPayload;
  return decode_record(v, "ReminderPayload", Field{"title", &ReminderPayload::title},
                       Field{"start", &ReminderPayload::start}, Field{"leadMinutes", &ReminderPayload::lead_minutes},
                       Field{"meetingUrl", &ReminderPayload::meeting_url},
                       Field{"location", &ReminderPayload::location});
}

}  // namespace qova_desktop_app_lib::commands
