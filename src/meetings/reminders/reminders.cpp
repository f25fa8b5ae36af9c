#include "src/meetings/reminders/reminders.h"

#include <algorithm>
#include <map>
#include <memory>

#include "platform/shell/plugins/desktop.h"
#include "src/shell/macos_panel/floating.h"

namespace qova_desktop_app_lib::reminders {

SlotSet OCCUPIED_SLOTS;
std::atomic<std::uint64_t> REMINDER_SEQ{0};

namespace {

using qova::shell::App;

std::uint32_t take_lowest_free_slot() {
  std::lock_guard lock(OCCUPIED_SLOTS.mutex);
  std::uint32_t slot = 0;
  for (auto held : OCCUPIED_SLOTS.slots) {
    if (held != slot) break;
    ++slot;
  }
  OCCUPIED_SLOTS.slots.insert(slot);
  return slot;
}

// The slot of each open card by label; one window-event hook per App
// frees a card's slot when its window is destroyed.
struct CardSlots {
  std::mutex mutex;
  std::map<std::string, std::uint32_t, std::less<>> by_label;
};

std::shared_ptr<CardSlots> card_slots(App& app) {
  struct Holder {
    std::shared_ptr<CardSlots> cards;
  };
  if (auto* h = app.state<Holder>()) return h->cards;
  auto h = std::make_shared<Holder>(Holder{std::make_shared<CardSlots>()});
  app.manage(h);
  std::weak_ptr<CardSlots> weak = h->cards;
  app.on_window_event([weak](App&, const std::string& label, qova::shell::WindowEvent& ev) {
    if (ev.kind != qova::shell::WindowEventKind::Destroyed) return;
    auto cards = weak.lock();
    if (!cards) return;
    std::optional<std::uint32_t> slot;
    {
      std::lock_guard lock(cards->mutex);
      auto it = cards->by_label.find(label);
      if (it == cards->by_label.end()) return;
      slot = it->second;
      cards->by_label.erase(it);
    }
    release_stack_slot(*slot);
  });
  return h->cards;
}

}  // namespace

void release_stack_slot(std::uint32_t slot) {
  std::lock_guard lock(OCCUPIED_SLOTS.mutex);
  OCCUPIED_SLOTS.slots.erase(slot);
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
  return ox + static_cast<int>(std::max(d.width - kWidth - 16, 0.0));
}

Result<void> show_meeting_reminder(App& app, const ReminderPayload& payload) {
  const std::uint32_t slot = take_lowest_free_slot();
  const std::string label = "reminder-" + std::to_string(REMINDER_SEQ.fetch_add(1));
  const auto address = page_address(payload);
  const auto primary = qova::shell::plugins::desktop::primary_monitor(app);
  const int x = card_x(primary);
  const int oy = primary ? primary->position.y : 0;

  // From the moment the window exists its destruction frees the slot; a
  // window that is never made gives it back here.
  auto cards = card_slots(app);
  bool made = false;
  auto created =
      macos_panel::create_floating(app, macos_panel::floating_window(label, address, {kWidth, kHeight}, false),
                                   {x, oy + kTop + kSlotPitch * static_cast<int>(slot)}, "reminders", "card", [&] {
                                     made = true;
                                     std::lock_guard lock(cards->mutex);
                                     cards->by_label[label] = slot;
                                   });
  if (!created) {
    if (!made) release_stack_slot(slot);
    return std::unexpected(created.error());
  }
  auto w = *created;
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
  table.add({"show_meeting_reminder", commands::Lane::Main, [](const Call& call) -> Answer {
               auto payload = QOVA_TRY(call.arg<ReminderPayload>("payload"));
               auto app = QOVA_TRY(call.state<App>("app"));
               QOVA_TRY(show_meeting_reminder(*app, payload));
               return Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::reminders

namespace qova_desktop_app_lib::commands {

Result<reminders::ReminderPayload> Decode<reminders::ReminderPayload>::from(const Json& v) {
  auto f =
      QOVA_TRY(record_fields(v, "ReminderPayload", {"title", "start", "leadMinutes", "meetingUrl", "location"}, 3));
  auto title = QOVA_TRY(required<std::string>(f[0], "title"));
  auto start = QOVA_TRY(required<std::string>(f[1], "start"));
  auto lead = QOVA_TRY(required<std::uint32_t>(f[2], "leadMinutes"));
  reminders::ReminderPayload p{std::move(title), std::move(start), lead, std::nullopt, std::nullopt};
  if (f[3]) {
    auto url = QOVA_TRY(Decode<std::optional<std::string>>::from(*f[3]));
    p.meeting_url = std::move(url);
  }
  if (f[4]) {
    auto location = QOVA_TRY(Decode<std::optional<std::string>>::from(*f[4]));
    p.location = std::move(location);
  }
  return p;
}

}  // namespace qova_desktop_app_lib::commands
