// The launcher on the headless shell: the settings file, start-up and
// changes of the shortcut against a double of the grab facility, the
// window and its events, and the commands.
#include "src/shell/launcher/launcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/headless/headless_app.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::launcher {
namespace {

namespace fs = std::filesystem;
namespace sc = qova::shell::plugins::shortcuts;
using qova::shell::headless::HeadlessApp;
using Json = commands::Json;

// Runs the launcher on a headless app with doubles behind its environment: key grabs, focus,
// panel, monitor and frontmost application are faked, while the settings file is real and lies in
// a temporary folder. The tests follow the shortcut from that file to the active accelerator and
// its grab, through changes and their undoing, to the window it toggles and the commands on top.
// Environment and active accelerator live outside the app object, so the fixture sets both before
// a test and resets them after it.
Hotkey grab_of(const char* text) { return to_hotkey(parse_accel(text).value()); }

// The grab facility: grabs held by us, grabs held by other clients, and a
// log of calls.
struct FakeGrabs {
  std::vector<Hotkey> ours;
  std::vector<Hotkey> others;
  std::vector<std::string> log;
  int fail_next = 0;  // the next registrations fail with `error` this many times
  std::string error = "The shortcut Ctrl+Shift+keysym 0x20 is already registered by another application.";

  bool holds(const Hotkey& h) const { return std::find(ours.begin(), ours.end(), h) != ours.end(); }
  // Planned failures come first and strike whatever the key. A grab that we already hold succeeds
  // without a second entry, so a single unreg gives it up however often it was registered.
  qova::base::Result<void> reg(const Hotkey& h) {
    log.push_back("register");
    if (fail_next > 0) {
      --fail_next;
      return qova::base::fail(error);
    }
    if (holds(h)) return {};
    if (std::find(others.begin(), others.end(), h) != others.end()) return qova::base::fail(error);
    ours.push_back(h);
    return {};
  }
  // The call is logged before the lookup, so a release that fails shows in the log as well.
  qova::base::Result<void> unreg(const Hotkey& h) {
    log.push_back("unregister");
    auto it = std::find(ours.begin(), ours.end(), h);
    if (it == ours.end()) return qova::base::fail("The shortcut is not registered.");
    ours.erase(it);
    return {};
  }
};

using qova::testing::read_file;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    // Only a path so far: the folder isn't created here, and the code under test has to make it
    // when it writes.
    data = root / "data" / "com.tessiro.desktop";
    Environment env;
    // The flag and the path are read at each call, so a test can take the data folder away halfway
    // through.
    env.data_dir = [this]() -> qova::base::Result<fs::path> {
      if (no_data_dir) return qova::base::fail("NO_DIR", "Neither XDG_DATA_HOME nor HOME is set.");
      return data;
    };
    env.register_hotkey = [this](qova::shell::App&, const Hotkey& h) { return grabs.reg(h); };
    env.unregister_hotkey = [this](qova::shell::App&, const Hotkey& h) { return grabs.unreg(h); };
    env.focus_main_window = [this](qova::shell::App&) { ++focus_calls; };
    // Each call is logged as label, tag and word in one text, which shows both what was asked for
    // and how often.
    env.apply_panel = [this](qova::shell::App&, std::shared_ptr<qova::shell::Window> w, std::string_view tag,
                             std::string_view word) {
      panels.push_back(w->label() + ":" + std::string(tag) + ":" + std::string(word));
    };
    env.primary_monitor = [this](qova::shell::App&) { return monitor; };
    env.frontmost_app_name = [this] { return front; };
    set_environment(std::move(env));
    // The active accelerator outlasts an app object, so one left by an earlier test would change
    // what this one sees.
    set_active_accel("");
    qova::shell::Builder b;
    b.identifier = "com.tessiro.desktop";
    app = std::make_unique<HeadlessApp>(std::move(b));
  }
  void TearDown() override {
    // The app goes first, while the doubles that it may still call are in place.
    app.reset();
    set_environment(default_environment());  // the doubles refer to this fixture
    set_active_accel("");
  }

  void write_settings(const std::string& text) {
    fs::create_directories(data);
    std::ofstream(data / "launcher-settings.json", std::ios::binary) << text;
  }
  std::string settings() const { return read_file(data / "launcher-settings.json"); }
  std::vector<qova::shell::headless::EmittedEvent> events(std::string_view name) const {
    std::vector<qova::shell::headless::EmittedEvent> out;
    for (auto& e : app->events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  qova::testing::TempDir tmp{"qova-launcher"};
  fs::path root, data;
  bool no_data_dir = false;
  FakeGrabs grabs;
  int focus_calls = 0;
  std::vector<std::string> panels;
  std::optional<qova::shell::Monitor> monitor;
  std::optional<std::string> front;
  std::unique_ptr<HeadlessApp> app;
};

// ---------------------------------------------------------------- start-up

TEST_F(LauncherTest, StartUpReadsTheFileOrFallsBackToTheDefault) {
  // An object without a shortcut, or with a blank one, means switched off. A file that isn't JSON,
  // a shortcut that isn't text, or a repeated key counts as no setting and gives the default
  // without a word. A text that is read but isn't a valid shortcut gives the default and a line on
  // standard error. A valid text becomes active as stored, blanks included.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string active;
    const char* grabbed;  // null: nothing grabbed
    std::string line;
  } cases[] = {
      {"no file", std::nullopt, "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space", ""},
      {"empty object: off", "{}", "", nullptr, ""},
      {"blank shortcut: off", R"({"shortcut": "   "})", "", nullptr, ""},
      {"not JSON", "shortcut=Alt+K", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space", ""},
      {"not text", R"({"shortcut": 5})", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space", ""},
      {"null", R"({"shortcut": null})", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space", ""},
      {"not an object", R"(["Alt+K"])", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space", ""},
      {"duplicate key", R"({"shortcut": "Alt+K", "shortcut": "Alt+J"})", "CmdOrCtrl+Shift+Space",
       "CmdOrCtrl+Shift+Space", ""},
      {"other keys ignored", R"({"shortcut": " Alt+K ", "theme": 1})", " Alt+K ", "Alt+K", ""},
      {"unknown modifier", R"({"shortcut": "Hyper+Space"})", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Shift+Space",
       "[launcher] persisted hotkey 'Hyper+Space' invalid (\"Hyper+Space\" isn't a valid shortcut.); using default\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // File and grabs start afresh for each row. The active accelerator needs no reset, as the call
    // below sets it every time.
    fs::remove_all(data);
    if (c.file) write_settings(*c.file);
    grabs = FakeGrabs{};
    testing::internal::CaptureStderr();
    register_startup_shortcut(*app);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(current_accel(), c.active);
    if (c.grabbed)
      EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of(c.grabbed)});
    else
      EXPECT_TRUE(grabs.ours.empty());
    if (c.file)
      EXPECT_EQ(settings(), *c.file) << "the file is never rewritten at start-up";
    else
      EXPECT_FALSE(fs::exists(data / "launcher-settings.json"));
  }
}

TEST_F(LauncherTest, StartUpWithoutADataFolderUsesTheDefault) {
  // The environment's data_dir looks at this flag when called, so setting it after SetUp still
  // works.
  no_data_dir = true;
  register_startup_shortcut(*app);
  EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(grabs.holds(grab_of("CmdOrCtrl+Shift+Space")));
}

TEST_F(LauncherTest, AStartUpShortcutThatCannotBeGrabbedStaysActive) {
  // Another client holds the key, so the grab fails. The accelerator stays active all the same and
  // the failure is only reported.
  grabs.others.push_back(grab_of("CmdOrCtrl+Shift+Space"));
  testing::internal::CaptureStderr();
  register_startup_shortcut(*app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[launcher] could not register global hotkey 'CmdOrCtrl+Shift+Space': The shortcut Ctrl+Shift+keysym 0x20 "
            "is already registered by another application.\n");
  EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
  // The same accelerator again is only written, not grabbed again.
  grabs.log.clear();
  ASSERT_TRUE(set_launcher_shortcut(*app, "cmdorctrl+shift+SPACE"));
  EXPECT_TRUE(grabs.log.empty());
  EXPECT_EQ(current_accel(), "cmdorctrl+shift+SPACE");
}

TEST_F(LauncherTest, AnInvalidDefaultFallbackGrabFailureIsSilent) {
  write_settings(R"({"shortcut": "Ctrl+Nope"})");
  // The default that replaces the invalid text is taken too. Only the line about the stored text
  // may appear, none about the failed grab.
  grabs.others.push_back(grab_of("CmdOrCtrl+Shift+Space"));
  testing::internal::CaptureStderr();
  register_startup_shortcut(*app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[launcher] persisted hotkey 'Ctrl+Nope' invalid (\"Ctrl+Nope\" isn't a valid shortcut.); using default\n");
  EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
}

// ------------------------------------------------------------------ change

class ShortcutChange : public LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    register_startup_shortcut(*app);  // no file: the default is active and grabbed
    // Drops the start-up registration, so that the log holds just the calls a change makes.
    grabs.log.clear();
  }
};

TEST_F(ShortcutChange, ANewKeyIsGrabbedTheOldReleasedAndTheFileWritten) {
  // A change stores the trimmed text, while start-up keeps the blanks it finds in the file.
  ASSERT_TRUE(set_launcher_shortcut(*app, "  Alt+K  "));
  EXPECT_EQ(current_accel(), "Alt+K");
  EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of("Alt+K")});
  EXPECT_EQ(settings(), "{\n  \"shortcut\": \"Alt+K\"\n}");
  // The new key is grabbed before the old one is released; the other way round, a refused grab
  // would leave the user with no shortcut.
  EXPECT_EQ(grabs.log, (std::vector<std::string>{"register", "unregister"}));
}

TEST_F(ShortcutChange, BlanksSwitchItOff) {
  // Switching off is stored as an empty text. It isn't the same as having no file, which would
  // bring back the default at the next start.
  ASSERT_TRUE(set_launcher_shortcut(*app, " \t "));
  EXPECT_EQ(current_accel(), "");
  EXPECT_TRUE(grabs.ours.empty());
  EXPECT_EQ(settings(), "{\n  \"shortcut\": \"\"\n}");
  commands::Table table;
  register_commands(table);
  EXPECT_EQ(std::get<Json>(table.find("launcher_shortcut_get")
                               ->body(commands::Call("launcher_shortcut_get", Json::object(), "main"))
                               ->value),
            "");
  // Off again: nothing to release, the file is written once more.
  ASSERT_TRUE(set_launcher_shortcut(*app, ""));
  // The only release comes from the first call.
  EXPECT_EQ(grabs.log, (std::vector<std::string>{"unregister"}));
}

TEST_F(ShortcutChange, AnInvalidTextChangesNothing) {
  auto r = set_launcher_shortcut(*app, " Ctrl+Bogus ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "\"Ctrl+Bogus\" isn't a valid shortcut.");
  // The text is checked before anything is touched: active accelerator, grabs and file all stay as
  // they were.
  EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(grabs.log.empty());
  EXPECT_FALSE(fs::exists(data / "launcher-settings.json"));
}

TEST_F(ShortcutChange, AnEqualAcceleratorOnlyRewritesTheText) {
  ASSERT_TRUE(set_launcher_shortcut(*app, "cmd+shift+space"));
  EXPECT_EQ(current_accel(), "cmd+shift+space");
  EXPECT_TRUE(grabs.log.empty());
  EXPECT_EQ(settings(), "{\n  \"shortcut\": \"cmd+shift+space\"\n}");
}

TEST_F(ShortcutChange, ControlInPlaceOfCommandKeepsTheSharedGrab) {
  // Not equal as accelerators, but the same X grab: releasing the old one
  // would leave no shortcut at all.
  ASSERT_TRUE(set_launcher_shortcut(*app, "Ctrl+Shift+Space"));
  EXPECT_EQ(current_accel(), "Ctrl+Shift+Space");
  // The fake holds an equal grab only once, so a release of the old accelerator after the new
  // registration would have emptied this list.
  EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of("Ctrl+Shift+Space")});
}

TEST_F(ShortcutChange, AKeyHeldElsewhereFailsAndTheOldOneStays) {
  // A facility error that speaks of a key already registered or in use, in whatever case, gets the
  // sentence about another app. Other errors are quoted in full after the text the user gave.
  struct Case {
    std::string error;
    std::string sentence;
  } cases[] = {
      {"The shortcut Alt+keysym 0x6b is already registered by another application.",
       "\"Alt+K\" is already in use by another app."},
      {"HotKey already REGISTERED", "\"Alt+K\" is already in use by another app."},
      {"That key is In Use.", "\"Alt+K\" is already in use by another app."},
      {"The X server refused the shortcut Alt+keysym 0x6b.",
       "Couldn't set \"Alt+K\": The X server refused the shortcut Alt+keysym 0x6b."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    grabs.error = c.error;
    // One failure for the first attempt and one for the retry.
    grabs.fail_next = 2;
    grabs.log.clear();
    auto r = set_launcher_shortcut(*app, " Alt+K");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.sentence);
    // Between the attempts the new key is released, to clear a grab that might be left over. Here
    // it isn't held, so that release fails and is passed over. The old key is never touched, which
    // the grabs below confirm.
    EXPECT_EQ(grabs.log, (std::vector<std::string>{"register", "unregister", "register"}));
    EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
    EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of("CmdOrCtrl+Shift+Space")});
    EXPECT_FALSE(fs::exists(data / "launcher-settings.json"));
  }
}

TEST_F(ShortcutChange, ASecondAttemptThatWorksIsReported) {
  grabs.error = "transient";
  // Only the first attempt fails. The retry succeeds, so the change counts as done and the first
  // error is merely reported.
  grabs.fail_next = 1;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(set_launcher_shortcut(*app, "Alt+K"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[launcher] register('Alt+K') succeeded on retry (first error: transient)\n");
  EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of("Alt+K")});
  EXPECT_EQ(current_accel(), "Alt+K");
}

TEST_F(ShortcutChange, AFailedWriteRestoresTheOldKey) {
  // The settings file's place is a folder: the write fails after the grabs.
  fs::create_directories(data / "launcher-settings.json");
  // The file is written last, when Alt+K is already grabbed and the default released. The failed
  // write must undo both.
  auto r = set_launcher_shortcut(*app, "Alt+K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write launcher-settings.json: Is a directory");
  EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
  EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of("CmdOrCtrl+Shift+Space")});

  // Switching off: the old key is grabbed again.
  r = set_launcher_shortcut(*app, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(current_accel(), "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(grabs.holds(grab_of("CmdOrCtrl+Shift+Space")));

  // A folder that cannot be made, and no folder at all.
  fs::remove_all(data);
  // The parent has to exist for the next line, which puts a plain file where the data folder
  // belongs.
  fs::create_directories(data.parent_path());
  std::ofstream(data) << "a file where the folder goes";
  r = set_launcher_shortcut(*app, "Alt+K");
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix. The rest of the message is the system's own and
  // isn't fixed here.
  EXPECT_EQ(r.error().message.rfind("mkdir app data: ", 0), 0u) << r.error().message;
  no_data_dir = true;
  r = set_launcher_shortcut(*app, "Alt+K");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no app data dir: Neither XDG_DATA_HOME nor HOME is set.");
  // After every failed change the default is the only grab, with no trace of Alt+K.
  EXPECT_EQ(grabs.ours, std::vector<Hotkey>{grab_of("CmdOrCtrl+Shift+Space")});
}

TEST_F(LauncherTest, WritingCreatesTheFolderAndReplacesTheWholeFile) {
  // Longer than what follows, so a write that didn't replace the whole file would leave a tail
  // behind. The key x has to disappear as well.
  write_settings(R"({"shortcut": "a much longer text than the next one", "x": 1})");
  ASSERT_TRUE(write_persisted_accel(*app, "F5"));
  EXPECT_EQ(settings(), "{\n  \"shortcut\": \"F5\"\n}");
  // Writing doesn't check that the text is a shortcut. The quote and the backslash are escaped in
  // the file, the accented letter stays as UTF-8 bytes, and reading gives back the same text.
  ASSERT_TRUE(write_persisted_accel(*app, "Caf\xC3\xA9\"+\\"));
  EXPECT_EQ(settings(), "{\n  \"shortcut\": \"Caf\xC3\xA9\\\"+\\\\\"\n}");
  EXPECT_EQ(read_persisted_accel(*app), "Caf\xC3\xA9\"+\\");
}

TEST_F(LauncherTest, AWriteKilledPartWayLeavesTheOldSettingsOrTheNew) {
  // Two settings a child rewrites in turn until it is killed; the long one
  // makes each write take a while.
  const std::string texts[2] = {"Alt+K", std::string(1 << 20, 'x')};
  auto file_of = [](const std::string& text) { return "{\n  \"shortcut\": \"" + text + "\"\n}"; };
  // Puts a complete file in place first, so that a kill before the child's first write also finds
  // valid settings.
  ASSERT_TRUE(write_persisted_accel(*app, texts[0]));
  // The delay before the kill grows by 7 ms a round, from 20 ms to 97 ms in the twelfth.
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop, so it can't go on into the parent's test code; only the
    // kill ends it. It starts with index 1, the long text.
    if (child == 0) {
      for (unsigned i = 1;; ++i) (void)write_persisted_accel(*app, texts[i % 2]);
    }
    ::usleep(static_cast<useconds_t>(20000 + round * 7000));  // the kill lands at another point each round
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing is writing while the file is read.
    const std::string now = settings();
    // An empty or cut file matches neither text and fails here.
    EXPECT_TRUE(now == file_of(texts[0]) || now == file_of(texts[1]))
        << "round " << round << ": " << now.size() << " bytes";
  }
}

// ------------------------------------------------------------------ window

TEST(Placement, CentredAndAThirdDown) {
  auto mon = [](int x, int y, int w, int h) {
    qova::shell::Monitor m;
    m.position = {x, y};
    m.size = {w, h};
    return std::optional<qova::shell::Monitor>(m);
  };
  // The launcher is 640 by 96. Across, half of the spare width: (2560 - 640) / 2 = 960. Down, 0.32
  // of the spare height: (1440 - 96) * 0.32 = 430.08. The monitor's own position is added, hence
  // 1920 + 320 in the last row. A monitor smaller than the launcher would give negative offsets,
  // which become 0.
  struct Case {
    std::optional<qova::shell::Monitor> m;
    double x, y;
  } cases[] = {
      {mon(0, 0, 2560, 1440), 960, 430.08},
      {std::nullopt, 400, 257.28},  // 1440 x 900 when there is no primary monitor
      {mon(0, 0, 600, 80), 0, 0},   // narrower and lower than the launcher
      {mon(1920, 0, 1280, 800), 1920 + 320, 225.28},
  };
  for (const auto& c : cases) {
    auto p = placement(c.m);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
  }
}

TEST_F(LauncherTest, TheShortcutTogglesTheWindow) {
  // Written with CmdOrCtrl while the press below uses Ctrl: the comparison is made on the grab,
  // where the two are the same.
  set_active_accel("CmdOrCtrl+Shift+Space");
  qova::shell::Monitor m;
  m.size = {2560, 1440};
  monitor = m;
  front = "Google\tChrome";
  const auto pressed = grab_of("Ctrl+Shift+Space");

  // A press sends a release later on; acting on both would open the launcher and close it again.
  handle_launcher_hotkey(*app, pressed, sc::KeyState::Released);
  handle_launcher_hotkey(*app, grab_of("Alt+K"), sc::KeyState::Pressed);
  EXPECT_EQ(app->window("launcher"), nullptr) << "releases and other keys do nothing";

  handle_launcher_hotkey(*app, pressed, sc::KeyState::Pressed);
  auto w = app->window("launcher");
  ASSERT_NE(w, nullptr);
  const auto* cfg = app->config_of("launcher");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->url, "launcher.html");
  EXPECT_EQ(cfg->size, (qova::shell::Size{640, 96}));
  EXPECT_FALSE(cfg->resizable);
  EXPECT_FALSE(cfg->decorations);
  EXPECT_TRUE(cfg->transparent);
  EXPECT_TRUE(cfg->always_on_top);
  // The window is created hidden and shown only after it has been placed, so it doesn't appear in
  // the wrong spot first.
  EXPECT_FALSE(cfg->visible);
  EXPECT_EQ(panels, std::vector<std::string>{"launcher:launcher:bar"});
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_TRUE(w->is_focused().value());
  // The computed 430.08 ends up as a whole pixel.
  EXPECT_EQ(w->outer_position().value(), (qova::shell::Position{960, 430}));
  auto shown = events(kShownEvent);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].target, "launcher");
  // The name went through the same cleaning as in context_from_name: the tab has become a space.
  EXPECT_EQ(shown[0].payload, (Json{{"context", "Google Chrome"}}));

  // The second press hides the window and sends no shown event.
  handle_launcher_hotkey(*app, pressed, sc::KeyState::Pressed);
  EXPECT_FALSE(w->is_visible().value());
  EXPECT_EQ(events(kShownEvent).size(), 1u);

  (void)w->set_position({5, 5});
  // With no frontmost application the event still carries the key `context`, now with null.
  front.reset();
  handle_launcher_hotkey(*app, pressed, sc::KeyState::Pressed);
  EXPECT_TRUE(w->is_visible().value());
  EXPECT_EQ(w->outer_position().value(), (qova::shell::Position{960, 430})) << "placed again on every reveal";
  shown = events(kShownEvent);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].payload, (Json{{"context", nullptr}}));
  EXPECT_EQ(panels.size(), 1u) << "built once";
}

TEST_F(LauncherTest, NoActiveShortcutNeverMatches) {
  // An empty accelerator means switched off and an invalid one has no hotkey to compare with, so
  // neither matches a press.
  for (const char* active : {"", "Ctrl+Bogus"}) {
    set_active_accel(active);
    EXPECT_FALSE(matches_active(grab_of("CmdOrCtrl+Shift+Space")));
  }
  set_active_accel("cmd+shift+space");
  EXPECT_TRUE(matches_active(grab_of("Ctrl+Shift+Space")));
}

TEST_F(LauncherTest, LosingFocusHidesTheLauncherOnly) {
  // Opens the launcher directly; no shortcut is active in this test.
  toggle(*app);
  auto w = app->window("launcher");
  ASSERT_TRUE(w && w->is_visible().value());
  qova::shell::WindowEvent focused{qova::shell::WindowEventKind::Focused};
  app->fire_window_event("launcher", focused);
  qova::shell::WindowEvent other{qova::shell::WindowEventKind::Unfocused};
  // Main losing focus says nothing about the launcher, which must stay visible.
  app->fire_window_event("main", other);
  EXPECT_TRUE(w->is_visible().value());
  qova::shell::WindowEvent close{qova::shell::WindowEventKind::CloseRequested};
  // The handler gets this event by reference and could set prevent_close on it; the launcher has
  // to leave it unset, so that the window can close.
  app->fire_window_event("launcher", close);
  EXPECT_FALSE(close.prevent_close);
  // Lost and at once regained (the window presented again): stays.
  qova::shell::WindowEvent lost{qova::shell::WindowEventKind::Unfocused};
  app->fire_window_event("launcher", lost);
  app->fire_window_event("launcher", focused);
  // Losing focus only queues the hiding. By the time it runs the focus is back, so nothing is
  // hidden.
  app->run_pending();
  EXPECT_TRUE(w->is_visible().value());
  // Lost for good: hidden once the queued events are handled.
  app->fire_window_event("launcher", lost);
  EXPECT_TRUE(w->is_visible().value());
  app->run_pending();
  EXPECT_FALSE(w->is_visible().value());
}

TEST_F(LauncherTest, SubmitHidesFocusesMainAndHandsThePromptOver) {
  launcher_submit(*app, "", std::nullopt);  // no launcher yet: still focuses and emits
  EXPECT_EQ(focus_calls, 1);
  toggle(*app);
  // The prompt is handed over as typed, outer blanks included, for main to deal with.
  launcher_submit(*app, "  draft a reply ", "Mail");
  EXPECT_FALSE(app->window("launcher")->is_visible().value());
  EXPECT_EQ(focus_calls, 2);
  auto prompts = events("launcher-prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].target, "main");
  // The dumped text fixes the order of the keys too, and shows that a missing context is sent as
  // null rather than left out.
  EXPECT_EQ(prompts[0].payload.dump(), R"({"prompt":"","context":null})");
  EXPECT_EQ(prompts[1].payload.dump(), R"({"prompt":"  draft a reply ","context":"Mail"})");
}

// ---------------------------------------------------------------- commands

TEST_F(LauncherTest, Commands) {
  commands::Table table;
  register_commands(table);
  commands::StateRegistry states;
  // The fixture's unique_ptr owns the app, so this shared_ptr gets a deleter that does nothing;
  // otherwise the app would be deleted twice.
  states.manage<qova::shell::App>(std::shared_ptr<qova::shell::App>(app.get(), [](qova::shell::App*) {}));
  // Calls the row's body directly, in the name of the window main and with the registry that holds
  // the app. The lane is checked on the way for each command that is run.
  auto run = [&](const char* name, Json args) {
    const auto* row = table.find(name);
    EXPECT_NE(row, nullptr) << name;
    EXPECT_EQ(row->lane, commands::Lane::Main);
    return row->body(commands::Call(name, std::move(args), "main", &states));
  };
  // Takes the JSON out of a successful answer. Commands without a result answer with null.
  auto value = [](const commands::Answer& a) { return std::get<Json>(a.value().value); };

  EXPECT_EQ(value(run("launcher_shortcut_default", Json::object())), "CmdOrCtrl+Shift+Space");
  // The start-up step hasn't run in this test, so nothing is active yet.
  EXPECT_EQ(value(run("launcher_shortcut_get", Json::object())), "");
  EXPECT_EQ(value(run("launcher_shortcut_set", {{"accelerator", "Alt+K"}})), nullptr);
  EXPECT_EQ(value(run("launcher_shortcut_get", Json::object())), "Alt+K");
  auto bad = run("launcher_shortcut_set", {{"accelerator", "Ctrl+Nope"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\"Ctrl+Nope\" isn't a valid shortcut.");
  auto missing = run("launcher_shortcut_set", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `accelerator` for command `launcher_shortcut_set`: command launcher_shortcut_set missing "
            "required key accelerator");

  // The same limit of 64 characters holds for the command as for the shown event's context; a name
  // that is all white space gives null.
  front = std::string(100, 'n');
  EXPECT_EQ(value(run("frontmost_app", Json::object())), std::string(64, 'n'));
  front = " \t ";
  EXPECT_EQ(value(run("frontmost_app", Json::object())), nullptr);

  // The context may be null or left out, while the prompt is required.
  EXPECT_EQ(value(run("launcher_submit", {{"prompt", "hi"}, {"context", nullptr}})), nullptr);
  EXPECT_EQ(value(run("launcher_submit", {{"prompt", "hi"}})), nullptr);
  auto no_prompt = run("launcher_submit", {{"context", "x"}});
  ASSERT_FALSE(no_prompt);
  EXPECT_EQ(no_prompt.error().message,
            "invalid args `prompt` for command `launcher_submit`: command launcher_submit missing required key prompt");
  // Only the two accepted submits sent an event; the refused one sent nothing.
  EXPECT_EQ(events("launcher-prompt").size(), 2u);
  // No launcher window was opened in this test, and hiding it succeeds all the same.
  EXPECT_EQ(value(run("launcher_hide", Json::object())), nullptr);
}

}  // namespace
}  // namespace qova_desktop_app_lib::launcher
