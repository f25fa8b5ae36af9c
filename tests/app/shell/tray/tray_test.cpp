// The tray against a recording shell and the headless application.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/shell/headless/headless_app.h"
#include "platform/shell/plugins/notifications.h"
#include "src/shell/tray/tray.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::tray {
namespace {

using commands::Json;
using qova::shell::headless::HeadlessApp;
namespace notifications = qova::shell::plugins::notifications;
using namespace std::chrono_literals;

// A shell that keeps menus as entry lists; failures on request.
struct FakeShell : TrayShell {
  // Holds a plain pointer to the shell, so the shell must outlive its menus. The failure setting
  // is read at each append, which lets a test change it between calls.
  struct Menu : TrayMenu {
    FakeShell* shell;
    std::vector<TrayMenuEntry> entries;
    explicit Menu(FakeShell* s) : shell(s) {}
    qova::base::Result<void> append_item(const Item& item) override {
      // Only the named id fails. Items ahead of it are already in this menu, but a build that
      // stops here never reaches what the shell shows.
      if (item.id == shell->fail_item) return qova::base::fail("menu item " + item.id + " could not be made");
      entries.push_back(item);
      return {};
    }
    qova::base::Result<void> append_separator() override {
      entries.emplace_back(std::in_place_type<Separator>);
      return {};
    }
  };
  struct Icon : TrayIcon {
    FakeShell* shell;
    explicit Icon(FakeShell* s) : shell(s) {}
    qova::base::Result<void> set_menu(std::shared_ptr<TrayMenu> menu) override {
      // The error is checked before anything is copied, so a refused replacement leaves the shown
      // entries as they were. The tests of keeping the old menu rely on this.
      if (!shell->set_menu_error.empty()) return qova::base::fail(shell->set_menu_error);
      // The cast holds because create_menu makes only this kind of menu. The entries are copied,
      // so the snapshot does not depend on how long the menu lives.
      shell->shown = std::static_pointer_cast<Menu>(menu)->entries;
      return {};
    }
  };
  qova::base::Result<std::shared_ptr<TrayMenu>> create_menu() override {
    return std::shared_ptr<TrayMenu>(std::make_shared<Menu>(this));
  }
  qova::base::Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconOptions& s, std::shared_ptr<TrayMenu> menu,
                                                            MenuHandler on_menu) override {
    // On failure nothing is recorded: options, shown entries and handler keep their earlier
    // values.
    if (!icon_error.empty()) return qova::base::fail(icon_error);
    icon_options = s;
    shown = std::static_pointer_cast<Menu>(menu)->entries;
    // Kept so that a test can play a click by calling it with an item id.
    handler = std::move(on_menu);
    return std::shared_ptr<TrayIcon>(std::make_shared<Icon>(this));
  }

  // An empty setting means no failure; otherwise the first names the item to refuse and the other
  // two hold the message to return.
  std::string fail_item, icon_error, set_menu_error;
  TrayIconOptions icon_options;
  // The entries last accepted, either with the icon or by a later replacement.
  std::vector<TrayMenuEntry> shown;
  MenuHandler handler;
};

// Records notices instead of showing them. The list is locked because a notice may come from
// another thread than the one that counts.
struct FakeNotifier : notifications::Notifier {
  std::mutex mu;
  std::vector<notifications::Notification> shown;
  qova::base::Result<std::uint32_t> notify(const notifications::Notification& n) override {
    std::lock_guard g(mu);
    shown.push_back(n);
    // The id is the new length of the list, so the first notice gets 1.
    return static_cast<std::uint32_t>(shown.size());
  }
  qova::base::Result<void> close(std::uint32_t) override { return {}; }
  bool available() override { return true; }
  std::size_t count() {
    std::lock_guard g(mu);
    return shown.size();
  }
};

struct TrayFixture : ::testing::Test {
  // Members are destroyed in reverse order, so states, whose pointer does not own the application,
  // goes before it.
  std::unique_ptr<HeadlessApp> app;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  commands::Table table;
  commands::StateRegistry states;

  void SetUp() override { make_app(true); }
  // A second call replaces the application. The test without a main window uses that to start over
  // with only the launcher.
  void make_app(bool with_main) {
    qova::shell::Builder b;
    b.version = "0.88.17";
    app = std::make_unique<HeadlessApp>(std::move(b));
    ASSERT_TRUE(app->start());
    if (with_main) {
      qova::shell::WindowConfig main;
      main.label = "main";
      ASSERT_TRUE(app->create_window(main));
    }
    // A window that is not main, to show that close-to-tray leaves others alone.
    qova::shell::WindowConfig other;
    other.label = "launcher";
    ASSERT_TRUE(app->create_window(other));
    // The empty deleter keeps ownership with the unique_ptr above; a normal one would delete the
    // application twice.
    states.manage<qova::shell::App>(std::shared_ptr<qova::shell::App>(app.get(), [](qova::shell::App*) {}));
    register_commands(table);
  }
  // Runs a command as if main had called it, argument decoding included. The name must be
  // registered, since the lookup result is used unchecked.
  commands::Answer call(const std::string& name, Json args = Json::object()) {
    commands::Call c(name, std::move(args), "main", &states);
    return table.find(name)->body(c);
  }
  std::vector<qova::shell::headless::EmittedEvent> events() {
    // Queued work runs first, so the list includes what a click has just caused. It grows over the
    // whole test, so callers compare sizes before and after.
    app->run_pending();
    return app->events();
  }
};

// The JSON form a web client sends, as opposed to the decoded Item.
Json item(const std::string& id, const std::string& label, bool enabled) {
  return Json{{"kind", "item"}, {"id", id}, {"label", label}, {"enabled", enabled}};
}

TEST(TrayMenuEntryDecoding, AcceptsTheTwoKindsAndRefusesTheRest) {
  struct Case {
    Json value;
    std::optional<TrayMenuEntry> entry;
    std::string error;
  };
  // A row with an entry must decode to it; a row without one must fail with exactly the given
  // text. Key order and unknown keys do not matter, values are not converted ("yes" is no
  // boolean), and kinds are case sensitive, so "Item" is refused.
  const std::vector<Case> cases = {
      {item("a", "A", true), Item{"a", "A", true}, ""},
      {item("b", "B", false), Item{"b", "B", false}, ""},
      {Json{{"enabled", true}, {"label", "L"}, {"extra", 1}, {"id", "x"}, {"kind", "item"}}, Item{"x", "L", true}, ""},
      {Json{{"kind", "separator"}}, Separator{}, ""},
      {Json{{"kind", "separator"}, {"id", "ignored"}}, Separator{}, ""},
      {Json{{"kind", "item"}, {"id", "a"}, {"label", "A"}}, std::nullopt, "missing field `enabled`"},
      {Json{{"kind", "item"}, {"label", "A"}, {"enabled", true}}, std::nullopt, "missing field `id`"},
      {Json{{"kind", "item"}, {"id", "a"}, {"enabled", true}}, std::nullopt, "missing field `label`"},
      {Json{{"kind", "item"}, {"id", "a"}, {"label", "A"}, {"enabled", "yes"}}, std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {Json{{"kind", "item"}, {"id", 7}, {"label", "A"}, {"enabled", true}}, std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {Json{{"kind", "check"}, {"id", "a"}}, std::nullopt, "unknown variant `check`, expected `item` or `separator`"},
      {Json{{"kind", "Item"}}, std::nullopt, "unknown variant `Item`, expected `item` or `separator`"},
      {Json{{"id", "a"}}, std::nullopt, "missing field `kind`"},
      {Json{{"kind", 1}}, std::nullopt, "invalid type: integer `1`, expected variant identifier"},
      {Json("item"), std::nullopt, "invalid type: string \"item\", expected internally tagged enum TrayMenuEntry"},
  };
  for (const auto& c : cases) {
    auto d = commands::Decode<TrayMenuEntry>::from(c.value);
    if (c.entry) {
      ASSERT_TRUE(d) << c.value.dump() << ": " << d.error().message;
      EXPECT_EQ(*d, *c.entry) << c.value.dump();
    } else {
      ASSERT_FALSE(d) << c.value.dump();
      EXPECT_EQ(d.error().message, c.error) << c.value.dump();
    }
  }
}

TEST_F(TrayFixture, SetupBuildsTheDefaultMenuAndIcon) {
  ASSERT_TRUE(setup(*app, shell));
  EXPECT_EQ(shell->shown, default_menu());
  // The comparison above would still pass if default_menu() changed; this one fixes the entries
  // themselves.
  EXPECT_EQ(shell->shown,
            (std::vector<TrayMenuEntry>{Item{"open", "Open Qova", true}, Item{"settings", "Settings", true},
                                        Separator{}, Item{"quit", "Quit", true}}));
  EXPECT_EQ(shell->icon_options.id, "main");
  EXPECT_EQ(shell->icon_options.tooltip, "Qova");
  EXPECT_TRUE(shell->icon_options.menu_on_left_click);
  ASSERT_TRUE(shell->icon_options.icon_png);
  EXPECT_TRUE(shell->icon_options.icon_is_template);
  // The embedded icon is an 88 x 88 PNG with an alpha channel.
  const auto& png = *shell->icon_options.icon_png;
  // The checks below read up to index 25, so a shorter file has to stop here.
  ASSERT_GT(png.size(), 26u);
  // Byte 0 of a PNG signature is not a letter; the name follows in bytes 1 to 3.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // PNG numbers are big-endian. The width starts at 16, after 8 bytes of signature, 4 of chunk
  // length and 4 of chunk type, and the height at 20; the bytes 0, 0, 0, 88 give 88.
  auto be32 = [&](std::size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(be32(16), 88);
  EXPECT_EQ(be32(20), 88);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST_F(TrayFixture, SetupFailuresAreReturnedAndLeaveNoTray) {
  shell->icon_error = "the icon could not be made";
  auto r = setup(*app, shell);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the icon could not be made");
  // No close-to-tray without a tray: main closes normally.
  app->user_close("main");
  EXPECT_EQ(app->window("main"), nullptr);
  // An empty list builds without trouble, so the error can only come from the missing tray.
  auto answer = call("set_tray_menu", Json{{"entries", Json::array()}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "tray not found");
}

TEST_F(TrayFixture, SetupReportsOneLineOnFailure) {
  // The second entry of the default menu, so the build stops before an icon is requested.
  shell->fail_item = "settings";
  ::testing::internal::CaptureStderr();
  // Returns normally after a failure; the error text is appended to a fixed prefix on stderr.
  setup_or_report(*app, shell);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[tray] setup failed (continuing without tray): menu item settings could not be made\n");
}

TEST_F(TrayFixture, SetTrayMenuReplacesTheMenuOrKeepsTheOldOne) {
  ASSERT_TRUE(setup(*app, shell));
  auto ok =
      call("set_tray_menu", Json{{"entries", Json::array({item("open", "Open Qova", true), Json{{"kind", "separator"}},
                                                          item("version", "Qova v0.88.17", false)})}});
  ASSERT_TRUE(ok) << ok.error().message;
  // The command has no result of its own, so success is a JSON null.
  EXPECT_EQ(std::get<Json>(ok->value), Json(nullptr));
  const std::vector<TrayMenuEntry> set = {Item{"open", "Open Qova", true}, Separator{},
                                          Item{"version", "Qova v0.88.17", false}};
  EXPECT_EQ(shell->shown, set);

  // Refused by decoding before the body runs.
  auto bad = call("set_tray_menu", Json{{"entries", Json::array({item("a", "A", true), Json{{"kind", "radio"}}})}});
  // The first entry is well formed, yet the whole list is refused because of the second.
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message,
      "invalid args `entries` for command `set_tray_menu`: unknown variant `radio`, expected `item` or `separator`");
  // Without the key the message names both the argument and the command, unlike the decoding error
  // above.
  auto missing = call("set_tray_menu");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `entries` for command `set_tray_menu`: command set_tray_menu missing required key entries");
  // Failures of the shell: building, then replacing.
  shell->fail_item = "b";
  // Item a is appended before b fails, so this covers a menu that is abandoned half built.
  auto build = call("set_tray_menu", Json{{"entries", Json::array({item("a", "A", true), item("b", "B", true)})}});
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().message, "menu item b could not be made");
  // Cleared so that the next build succeeds and the call gets as far as replacing the menu.
  shell->fail_item.clear();
  shell->set_menu_error = "the menu could not be set";
  auto replace = call("set_tray_menu", Json{{"entries", Json::array({item("a", "A", true)})}});
  ASSERT_FALSE(replace);
  EXPECT_EQ(replace.error().message, "the menu could not be set");
  // One check for all four refusals: bad kind, missing key, failed build and failed replacement.
  // None of them touched the menu set at the start.
  EXPECT_EQ(shell->shown, set);

  shell->set_menu_error.clear();
  // An empty list is a valid menu and clears the shown entries; it is not treated as a missing
  // argument.
  ASSERT_TRUE(call("set_tray_menu", Json{{"entries", Json::array()}}));
  EXPECT_TRUE(shell->shown.empty());
}

// Two things are wrong in the first call, the item and the missing tray, and the item's error is
// the one returned. That fixes the order: build the menu, then look for the tray. With a good item
// the same call gets as far as the second error.
TEST_F(TrayFixture, MenuWithoutTrayIsBuiltFirst) {
  shell->icon_error = "no icon";
  ASSERT_FALSE(setup(*app, shell));
  shell->fail_item = "b";
  auto r = set_tray_menu(*app, {Item{"b", "B", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "menu item b could not be made");
  auto ok_list = set_tray_menu(*app, {Item{"a", "A", true}});
  ASSERT_FALSE(ok_list);
  EXPECT_EQ(ok_list.error().message, "tray not found");
}

TEST_F(TrayFixture, MenuClicksActByItemId) {
  ASSERT_TRUE(setup(*app, shell));
  struct Case {
    std::string id;
    bool emits;
    bool focuses;
  };
  // Open only brings the window forward, settings does that and emits, and other ids only emit.
  // The last two are not in the default menu, which shows that the handler goes by the id alone.
  for (const Case& c : {Case{"open", false, true}, Case{"settings", true, true}, Case{"check-updates", true, false},
                        Case{"version", true, false}}) {
    auto main = app->window("main");
    // Minimized and hidden together, so bringing the window forward has to undo both. Repeated for
    // each case, because the one before may have left it visible.
    ASSERT_TRUE(main->minimize());
    ASSERT_TRUE(main->hide());
    auto before = events().size();
    shell->handler(c.id);
    auto ev = events();
    if (c.emits) {
      ASSERT_EQ(ev.size(), before + 1) << c.id;
      EXPECT_EQ(ev.back().target, "*");
      EXPECT_EQ(ev.back().event, "tray://action");
      EXPECT_EQ(ev.back().payload, (Json{{"id", c.id}}));
    } else {
      EXPECT_EQ(ev.size(), before) << c.id;
    }
    // Checked for both outcomes: a click that should not focus must leave the window out of sight.
    EXPECT_EQ(*main->is_visible() && !*main->is_minimized(), c.focuses) << c.id;
  }
  // None of the clicks so far may have ended the application; only quit does.
  EXPECT_FALSE(app->exit_code());
  shell->handler("quit");
  EXPECT_EQ(app->exit_code(), 0);
  // Quit takes the normal route, where the exit is requested first and then carried out.
  EXPECT_EQ(app->run_events(),
            (std::vector<qova::shell::RunEvent>{qova::shell::RunEvent::ExitRequested, qova::shell::RunEvent::Exit}));
}

TEST_F(TrayFixture, ClosingMainHidesItAndShowsTheNoticeOnce) {
  auto notifier = std::make_shared<FakeNotifier>();
  // Registered before setup, so the notifier is in place by the time main is first closed.
  app->manage<notifications::Notifier>(notifier);
  ASSERT_TRUE(setup(*app, shell));
  for (int i = 0; i < 3; ++i) {
    // Shown again each time, so every round closes a visible window and the check for hidden means
    // something.
    ASSERT_TRUE(app->window("main")->show());
    app->user_close("main");
    ASSERT_NE(app->window("main"), nullptr);
    EXPECT_FALSE(*app->window("main")->is_visible());
  }
  // The notice may arrive after the close has returned. The outcome of the wait is not tested
  // here, as the count below fails if none came.
  qova::testing::wait_until([&] { return notifier->count() > 0; });
  std::this_thread::sleep_for(50ms);  // room for a second notice, which must not come
  ASSERT_EQ(notifier->count(), 1u);
  EXPECT_EQ(notifier->shown[0].title, "Qova is still running");
  EXPECT_EQ(notifier->shown[0].body, "Find it in the menu bar. Quit from the tray icon.");
  // Other windows close as usual.
  app->user_close("launcher");
  EXPECT_EQ(app->window("launcher"), nullptr);
}

// No notifier is registered here; main must still be hidden and kept, not closed.
TEST_F(TrayFixture, ClosingMainWithoutNotificationsHidesSilently) {
  ASSERT_TRUE(setup(*app, shell));
  app->user_close("main");
  ASSERT_NE(app->window("main"), nullptr);
  EXPECT_FALSE(*app->window("main")->is_visible());
}

TEST_F(TrayFixture, SetupWithoutMainInstallsNoCloseHandler) {
  // Setup runs while main does not exist. The window made afterwards gets no close handler, so
  // closing it destroys it even though the tray is there.
  make_app(false);
  ASSERT_TRUE(setup(*app, shell));
  qova::shell::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));
  app->user_close("main");
  EXPECT_EQ(app->window("main"), nullptr);
}

TEST_F(TrayFixture, PlatformInfoHasExactlyTheTwoSnakeCaseKeys) {
  auto r = call("get_platform_info");
  ASSERT_TRUE(r);
  // Comparing the whole text checks the key names and rules out further keys. The version is the
  // one given to the builder in make_app.
  EXPECT_EQ(std::get<Json>(r->value).dump(), R"({"os":"macos","app_version":"0.88.17"})");
}

}  // namespace
}  // namespace qova_desktop_app_lib::tray
