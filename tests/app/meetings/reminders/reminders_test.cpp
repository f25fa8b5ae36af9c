// Reminder cards on the headless shell: slots, labels, places, payloads.
#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "src/commands/commands.h"
#include "src/meetings/reminders/reminders.h"

namespace qova_desktop_app_lib::reminders {
namespace {

using commands::Decode;
using commands::Json;
using qova::shell::Monitor;
using qova::shell::Position;
using qova::shell::headless::HeadlessApp;

// Checks reminder cards from payload to window: the page address, the place on the display, the
// decoding of the payload and the command that ties them together. A card gets two numbers that
// must not be confused: a slot, which sets its height on the display and is reused once the card
// closes, and a label number, which is not reused. The `Reminders` object, obtained by watching
// the app before cards are shown, keeps both and frees slots as windows close.
ReminderPayload payload(std::string title = "Standup") {
  return {std::move(title), "2026-12-19T09:00:00Z", 10, {}, {}};
}

TEST(ReminderCards, AddressAndPlace) {
  EXPECT_EQ(page_address(payload("Team sync")),
            "reminder.html?title=Team%20sync&start=2026-12-19T09%3A00%3A00Z&lead=10&url=&location=");
  ReminderPayload full{"a", "s", 0, "https://meet.example/x?y=1", "Room 4"};
  EXPECT_EQ(page_address(full),
            "reminder.html?title=a&start=s&lead=0&url=https%3A%2F%2Fmeet.example%2Fx%3Fy%3D1&location=Room%204");
  // A card is 360 wide and keeps 16 from the right edge: 1512 - 360 - 16 = 1136, with the scale of
  // 2.0 making no difference. With no monitor a width of 1440 is assumed, giving 1064. A display
  // narrower than the card gives 0, not a negative place.
  EXPECT_EQ(card_x(Monitor{"m", {0, 0}, {1512, 982}, {0, 0}, {1512, 982}, 2.0}), 1136);
  EXPECT_EQ(card_x(std::nullopt), 1064);
  EXPECT_EQ(card_x(Monitor{"m", {0, 0}, {200, 100}, {0, 0}, {200, 100}, 1.0}), 0);
}

TEST(ReminderCards, StackInSlotsAndReuseFreedOnes) {
  HeadlessApp app{qova::shell::Builder{}};
  auto reminders = Reminders::watch(app);
  auto label = [&](std::uint64_t n) { return "reminder-" + std::to_string(n); };
  auto show = [&] { return show_meeting_reminder(app, *reminders, payload()); };
  ASSERT_TRUE(show());
  ASSERT_TRUE(show());
  auto a = app.window(label(0));
  auto b = app.window(label(1));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The headless display is 1460 points wide.
  EXPECT_EQ(a->outer_position().value(), (Position{1084, 24}));
  EXPECT_EQ(b->outer_position().value(), (Position{1084, 152}));
  EXPECT_TRUE(a->is_visible().value());
  EXPECT_FALSE(app.config_of(label(0))->focus);

  ASSERT_TRUE(a->close());
  ASSERT_TRUE(show());
  auto c = app.window(label(2));
  ASSERT_NE(c, nullptr);
  // The third card has label 2 but the slot of the closed first one, so it stands at the top; the
  // open card does not move up.
  EXPECT_EQ(c->outer_position().value(), (Position{1084, 24}));
  EXPECT_EQ(b->outer_position().value(), (Position{1084, 152}));

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(show());
  // The eight new cards have labels 3 to 10 and fill slots 2 to 9, so the last stands at 24 + 128
  // * 9 = 1176. The stack just grows downwards.
  EXPECT_EQ(app.window(label(10))->outer_position().value(), (Position{1084, 24 + 128 * 9}));

  // A window that cannot be made gives its slot back at once.
  qova::shell::WindowConfig squatter;
  // The next card would be number 11; a window that already has this label makes its creation
  // fail.
  squatter.label = label(11);
  ASSERT_TRUE(app.create_window(squatter));
  EXPECT_FALSE(show());
  EXPECT_EQ(reminders->held_slots().size(), 10u);
  for (const auto& l : app.window_labels())
    if (l.starts_with("reminder-")) app.user_close(l);
  EXPECT_TRUE(reminders->held_slots().empty());
  // Labels are not given twice, freed slots or not.
  ASSERT_TRUE(show());
  // The failed attempt used up number 11 although its slot came back, so the next card is 12.
  EXPECT_NE(app.window(label(12)), nullptr);
}

TEST(ReminderCards, PayloadDecodesFromObjectOrArray) {
  auto a = Decode<ReminderPayload>::from(
      Json::parse(R"({"title":"T","start":"S","leadMinutes":5,"meetingUrl":null,"other":1})"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->lead_minutes, 5u);
  EXPECT_FALSE(a->meeting_url);
  auto b = Decode<ReminderPayload>::from(Json::parse(R"(["T","S",5,"u","l"])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->location, "l");
  // The last two elements, address and location, may be left out of the array; a sixth element is
  // refused.
  EXPECT_TRUE(Decode<ReminderPayload>::from(Json::parse(R"(["T","S",5])")));
  EXPECT_EQ(Decode<ReminderPayload>::from(Json::parse(R"(["T","S"])")).error().message,
            "invalid length 2, expected struct ReminderPayload with 3 to 5 elements");
  EXPECT_FALSE(Decode<ReminderPayload>::from(Json::parse(R"(["T","S",5,null,null,6])")));
  EXPECT_EQ(Decode<ReminderPayload>::from(Json::parse(R"({"start":"S","leadMinutes":5})")).error().message,
            "missing field `title`");
  EXPECT_FALSE(Decode<ReminderPayload>::from(Json::parse(R"({"title":"T","start":"S","leadMinutes":-1})")));
}

TEST(ReminderCards, TheCommandUsesTheManagedCardsAndABadPayloadTakesNoSlotAndNoNumber) {
  HeadlessApp app{qova::shell::Builder{}};
  commands::Table table;
  register_commands(table);
  const auto* row = table.find("show_meeting_reminder");
  ASSERT_NE(row, nullptr);
  commands::StateRegistry states;
  // The app lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete it.
  states.manage<qova::shell::App>(std::shared_ptr<qova::shell::App>(&app, [](qova::shell::App*) {}));
  const auto good = Json::parse(R"({"payload":{"title":"T","start":"S","leadMinutes":5}})");
  // The payload is good but the cards are not managed yet, so the command fails before a window is
  // made.
  auto missing = row->body(commands::Call("show_meeting_reminder", good, "main", &states));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "state not managed for field `reminders` on command `show_meeting_reminder`. You must call `.manage()` "
            "before using this command");
  EXPECT_EQ(app.window("reminder-0"), nullptr);

  auto reminders = Reminders::watch(app);
  states.manage(reminders);
  commands::Call bad("show_meeting_reminder", Json::parse(R"({"payload":{"start":"S","leadMinutes":5}})"), "main",
                     &states);
  auto r = row->body(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing field `title`"), std::string::npos) << r.error().message;
  // The payload is decoded before a slot or a number is taken. That is why the good call below
  // still gets label 0 and slot 0.
  EXPECT_EQ(reminders->labels_given(), 0u);
  EXPECT_TRUE(reminders->held_slots().empty());

  ASSERT_TRUE(row->body(commands::Call("show_meeting_reminder", good, "main", &states)));
  EXPECT_NE(app.window("reminder-0"), nullptr);
  EXPECT_EQ(reminders->held_slots(), (std::set<std::uint32_t>{0}));
}

}  // namespace
}  // namespace qova_desktop_app_lib::reminders
