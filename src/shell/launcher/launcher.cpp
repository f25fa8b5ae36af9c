/*
 * Runs the launcher window and the global shortcut that opens it. At startup the shortcut text is
 * read from the settings file, grabbed and kept as the active text; a key press reaching
 * handle_launcher_hotkey is compared with that text and toggles the window. set_launcher_shortcut
 * updates the grab, then the file, then the active text, and restores the old grab if the file
 * can't be written. toggle creates the window when there is none and otherwise hides or reveals
 * it. Hotkeys, monitor, focus and data folder are reached through a replaceable Environment.
 */
#include "src/shell/launcher/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "platform/base/xdg.h"
#include "platform/shell/plugins/desktop.h"
#include "src/shell/launcher/text.h"
#include "src/shell/macos_panel/macos_panel.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib::launcher {
namespace {

namespace fs = std::filesystem;
namespace sc = qova::shell::plugins::shortcuts;
using qova::base::Result;
using qova::shell::App;
using qova::shell::Window;
using Json = commands::Json;

void print_line(const std::string& line) { std::fprintf(stderr, "[launcher] %s\n", line.c_str()); }

// ---- environment

Environment defaults_without_platform() {
  Environment env;
  env.data_dir = [] { return qova::base::data_dir(); };
  env.register_hotkey = [](App& app, const Hotkey& h) -> Result<void> {
    // The shortcuts object is looked up on each call and may be absent, in which case callers get
    // an error result instead of a null dereference.
    auto* shortcuts = app.state<sc::GlobalShortcuts>();
    if (!shortcuts) return qova::base::fail("Global shortcuts are not available because there is no X display.");
    return shortcuts->register_hotkey(h);
  };
  env.unregister_hotkey = [](App& app, const Hotkey& h) -> Result<void> {
    auto* shortcuts = app.state<sc::GlobalShortcuts>();
    if (!shortcuts) return qova::base::fail("Global shortcuts are not available because there is no X display.");
    return shortcuts->unregister_hotkey(h);
  };
  env.focus_main_window = [](App& app) { main_window::focus_main_window(app); };
  env.apply_panel = [](App& app, std::shared_ptr<Window> w, std::string_view tag, std::string_view word) {
    macos_panel::apply(app, std::move(w), std::string(tag), std::string(word));
  };
  env.primary_monitor = nullptr;  // filled by the platform file
  env.frontmost_app_name = [] { return qova::shell::plugins::desktop::frontmost_app_name_x11(); };
  return env;
}

// Built on first use and then shared by the whole process. set_environment changes it in place, so
// a reference obtained from environment() sees later replacements too.
Environment& env_slot() {
  static Environment env = default_environment();
  return env;
}

// ---- the active accelerator

std::mutex& active_mutex() {
  static std::mutex mu;
  return mu;
}
// Holds the shortcut as it was written, not in canonical form; empty means that no shortcut is
// active. Reach it through current_accel and set_active_accel, which take the mutex; the former
// returns a copy, so no reference outlives the lock.
std::string& active_text() {
  static std::string text;
  return text;
}

// ---- the focus handler, installed once per application

// A focus loss is acted on only once the events already queued have been
// handled, and only when the focus has really gone elsewhere: a window
// that is presented again loses and regains focus in one go (without a
// window manager GTK sets the X focus itself), and an active key grab,
// such as the launcher's own shortcut while it is held, makes GTK report a
// focus loss although the X input focus never moved.
struct FocusTracker {
  // Counts focus gains only, so an unchanged count means that focus has not come back since it was
  // noted.
  std::uint64_t focus_events = 0;
};

// Main thread only; one launcher per process.
FocusTracker& focus_tracker() {
  static FocusTracker tracker;
  return tracker;
}

// Empty marker kept in the application's state; its presence says that the handler is already
// installed.
struct FocusHandlerInstalled {};

void install_focus_handler(App& app) {
  // toggle calls this whenever it creates a window; without the test, a window created anew would
  // add a second handler.
  if (app.state<FocusHandlerInstalled>()) return;
  app.manage(std::make_shared<FocusHandlerInstalled>());
  // The tracker is a function-local static, so the captured pointer stays valid for as long as the
  // handler can run.
  FocusTracker* tracker = &focus_tracker();
  app.on_window_event([tracker](App& a, const std::string& label, qova::shell::WindowEvent& ev) {
    if (label != kLabel) return;
    if (ev.kind == qova::shell::WindowEventKind::Focused) ++tracker->focus_events;
    if (ev.kind != qova::shell::WindowEventKind::Unfocused) return;
    // If the count is 3 at the loss and a Focused event makes it 4 before the queued task runs,
    // the task leaves the window open.
    auto seen = tracker->focus_events;
    (void)a.run_on_main([&a, tracker, seen] {
      if (tracker->focus_events != seen) return;  // focus came straight back
      // Looked up again by label, because the window may have gone between the event and this
      // task.
      auto w = a.window(kLabel);
      if (!w) return;
      // When the input focus can't be determined, it counts as lost and the window is hidden.
      if (qova::shell::plugins::desktop::holds_input_focus(*w).value_or(false)) return;
      (void)w->hide();
    });
  });
}

qova::shell::WindowConfig window_config() {
  qova::shell::WindowConfig c;
  c.label = std::string(kLabel);
  c.url = "launcher.html";
  c.title = "Qova";
  c.size = {kWidth, kHeight};
  c.resizable = false;
  c.maximizable = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  // Created hidden and without focus, so that reveal can put it in position before it appears.
  c.visible = false;
  c.focus = false;
  return c;
}

// Chooses the message by words found in the error text, in any letter case. An error such as "Key
// already grabbed" is reported as used by another app; other errors are appended unchanged.
std::string already_in_use_or(const std::string& requested, const std::string& error) {
  const std::string lower = qova::base::ascii_lower(error);
  if (lower.find("already") != std::string::npos || lower.find("registered") != std::string::npos ||
      lower.find("in use") != std::string::npos)
    return "\"" + requested + "\" is already in use by another app.";
  return "Couldn't set \"" + requested + "\": " + error;
}

// Keeps the key present in the payload, with null when there is no value.
Json null_or(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Environment default_environment() {
  auto e = defaults_without_platform();
  e.primary_monitor = qova::shell::plugins::desktop::primary_monitor;
  return e;
}

// Empty functions leave the present entry alone, so a caller can replace one operation and keep
// the rest.
void set_environment(Environment env) {
  auto& slot = env_slot();
  if (env.data_dir) slot.data_dir = std::move(env.data_dir);
  if (env.register_hotkey) slot.register_hotkey = std::move(env.register_hotkey);
  if (env.unregister_hotkey) slot.unregister_hotkey = std::move(env.unregister_hotkey);
  if (env.focus_main_window) slot.focus_main_window = std::move(env.focus_main_window);
  if (env.apply_panel) slot.apply_panel = std::move(env.apply_panel);
  if (env.primary_monitor) slot.primary_monitor = std::move(env.primary_monitor);
  if (env.frontmost_app_name) slot.frontmost_app_name = std::move(env.frontmost_app_name);
}

const Environment& environment() { return env_slot(); }

std::string current_accel() {
  std::lock_guard g(active_mutex());
  return active_text();
}

void set_active_accel(std::string text) {
  std::lock_guard g(active_mutex());
  active_text() = std::move(text);
}

// Compares grabs, so with "Cmd+A" active a press reported as Control and A matches. An empty
// active text doesn't parse, hence nothing matches while the shortcut is off.
bool matches_active(const Hotkey& pressed) {
  auto active = parse_accel(current_accel());
  return active && to_hotkey(*active) == pressed;
}

// ---- the settings file

Result<fs::path> launcher_settings_path(App&) {
  auto dir = environment().data_dir();
  if (!dir) return qova::base::fail("no app data dir: " + dir.error().message);
  return *dir / kSettingsFile;
}

// A missing, unreadable or malformed file gives the default, and so does a value that isn't a
// string. An object without the key gives an empty text, which means switched off. A string is
// returned unchecked; the caller parses it.
std::string read_persisted_accel(App& app) {
  const std::string fallback(kDefaultAccelerator);
  auto path = launcher_settings_path(app);
  if (!path) return fallback;
  auto doc = qova::base::read_json_file(*path);
  if (!doc || !doc->is_object()) return fallback;
  auto it = doc->find("shortcut");
  if (it == doc->end()) return std::string();
  if (!it->is_string()) return fallback;
  return it->get<std::string>();
}

Result<void> write_persisted_accel(App& app, std::string_view text) {
  auto path = QOVA_TRY(launcher_settings_path(app));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return qova::base::fail("mkdir app data: " + ec.message());
  std::string body;
  try {
    Json doc = Json::object();
    doc["shortcut"] = std::string(text);
    body = doc.dump(2);
  } catch (const std::exception& e) {
    // Exceptions from building the document are turned into an error result, so callers have a
    // single way to see failure.
    return qova::base::fail(std::string("serialize launcher settings: ") + e.what());
  }
  // Replaced whole, so a crash leaves the old settings or the new ones.
  qova::base::AtomicFailure failure;
  qova::base::StagedFileOptions options;
  options.mode = 0644;
  options.failure = &failure;
  if (auto w = qova::base::write_file_atomic(path, body, options); !w) {
    // Reporting an error here would make set_launcher_shortcut go back to the old grab although
    // the file already holds the new text.
    if (failure.step == qova::base::AtomicStep::FsyncDirectory) return {};  // the new file is in place
    return qova::base::fail(std::string("write launcher-settings.json: ") + qova::base::errno_text(failure.error));
  }
  return {};
}

// ---- registration

void stop_global_shortcuts(App& app) {
  if (auto* shortcuts = app.state<sc::GlobalShortcuts>()) shortcuts->stop();
}

void register_startup_shortcut(App& app) {
  const auto& env = environment();
  std::string text = read_persisted_accel(app);
  // Blank text is the saved form of "no shortcut", so nothing is grabbed and the default isn't
  // used.
  if (trim_white_space(text).empty()) {
    set_active_accel(std::string());
    return;
  }
  auto accel = parse_accel(text);
  if (accel) {
    // A refused grab is only logged. The saved text still becomes the active one, so the setting
    // reads back as the file holds it.
    if (auto r = env.register_hotkey(app, to_hotkey(*accel)); !r)
      print_line(fmt::format("could not register global hotkey '{}': {}", text, r.error().message));
    set_active_accel(text);
    return;
  }
  print_line(fmt::format("persisted hotkey '{}' invalid ({}); using default", text, accel.error().message));
  // Only the grab and the active text fall back to the default; the settings file keeps its
  // invalid text.
  if (auto fallback = parse_accel(kDefaultAccelerator)) (void)env.register_hotkey(app, to_hotkey(*fallback));
  set_active_accel(std::string(kDefaultAccelerator));
}

// Changes the shortcut, or switches it off for blank text. The active text is set last, after the
// file has been written, so a failed call leaves it as it was.
Result<void> set_launcher_shortcut(App& app, std::string_view requested_text) {
  const auto& env = environment();
  const std::string old_text = current_accel();
  const std::string requested(trim_white_space(requested_text));
  auto old_accel = parse_accel(old_text);
  std::optional<Hotkey> old_grab;
  // Stays empty when no shortcut is active or its text doesn't parse; there is then no old grab to
  // release or restore.
  if (old_accel) old_grab = to_hotkey(*old_accel);

  if (requested.empty()) {
    if (old_grab) (void)env.unregister_hotkey(app, *old_grab);
    if (auto w = write_persisted_accel(app, ""); !w) {
      if (old_grab) (void)env.register_hotkey(app, *old_grab);  // the old shortcut stays on
      return w;
    }
    set_active_accel(std::string());
    return {};
  }

  // Parsed before any grab or file is touched, so an invalid request changes nothing.
  auto accel = QOVA_TRY(parse_accel(requested));

  // The same keys in another spelling, such as "ctrl+a" for "Control+A": the grab is left alone
  // and only the stored text changes.
  if (old_accel && *old_accel == accel) {
    QOVA_TRY(write_persisted_accel(app, requested));
    set_active_accel(requested);
    return {};
  }

  const Hotkey grab = to_hotkey(accel);
  // Command and Control grab alike: the old grab may be this very one.
  const bool same_grab = old_grab && *old_grab == grab;

  // A refused grab is released and tried once more, and only the second error reaches the caller.
  // The release is skipped when the old shortcut uses the same grab, since it would take that one
  // away.
  if (auto first = env.register_hotkey(app, grab); !first) {
    if (!same_grab) (void)env.unregister_hotkey(app, grab);
    auto second = env.register_hotkey(app, grab);
    if (!second) return qova::base::fail(already_in_use_or(requested, second.error().message));
    print_line(fmt::format("register('{}') succeeded on retry (first error: {})", requested, first.error().message));
  }
  // Done only after the new grab has succeeded, so a refusal leaves the old shortcut working. With
  // equal grabs, as for "Cmd+A" and "Ctrl+A", this would remove the grab that is still wanted.
  if (old_grab && !same_grab) (void)env.unregister_hotkey(app, *old_grab);

  if (auto w = write_persisted_accel(app, requested); !w) {
    // Back to the old shortcut, which stays the active one.
    if (!same_grab) {
      (void)env.unregister_hotkey(app, grab);
      if (old_grab) (void)env.register_hotkey(app, *old_grab);
    }
    return w;
  }
  set_active_accel(requested);
  return {};
}

void handle_launcher_hotkey(App& app, const Hotkey& hotkey, sc::KeyState state) {
  // Acting on the release as well would toggle twice for one key stroke and close the window
  // again.
  if (state != sc::KeyState::Pressed) return;
  if (!matches_active(hotkey)) return;
  toggle(app);
}

// ---- the window

LogicalPoint placement(const std::optional<qova::shell::Monitor>& primary) {
  // Stands in for the screen when no monitor is known. The window is centred across and set at 32%
  // of the free height: 800 by 500 units of free space give offsets of 400 and 160. The lower
  // bound of 0 keeps a window larger than the monitor at its left or top edge.
  double w = 1440, h = 900, ox = 0, oy = 0;
  if (primary) {
    w = primary->size.width;
    h = primary->size.height;
    ox = primary->position.x;
    oy = primary->position.y;
  }
  return {ox + std::max(0.0, (w - kWidth) * 0.5), oy + std::max(0.0, (h - kHeight) * 0.32)};
}

void reveal(App& app, Window& window, const std::optional<std::string>& context) {
  const auto& env = environment();
  // Computed at each reveal, so a changed primary monitor is followed, and applied before show so
  // that the window doesn't appear in its old place first.
  auto at = placement(env.primary_monitor ? env.primary_monitor(app) : std::nullopt);
  (void)window.set_position({static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y))});
  (void)window.show();
  (void)window.set_focus();
  Json payload = Json::object();
  payload["context"] = null_or(context);
  (void)app.emit_to(kLabel, kShownEvent, payload);
}

void toggle(App& app) {
  // Asked before the launcher is shown, since afterwards the launcher itself could be the
  // application in front.
  auto context = frontmost_app();
  if (auto w = app.window(kLabel)) {
    auto visible = w->is_visible();
    // A failed visibility query counts as hidden, so the shortcut then reveals the window.
    if (visible && *visible) {
      (void)w->hide();
      return;
    }
    reveal(app, *w, context);
    return;
  }
  auto created = app.create_window(window_config());
  if (!created) {
    print_line("failed to create window: " + created.error().message);
    return;
  }
  auto& w = **created;
  (void)w.set_size({kWidth, kHeight});
  // Must come before reveal, so that the first focus gain is already counted.
  install_focus_handler(app);
  environment().apply_panel(app, *created, "launcher", "bar");
  reveal(app, w, context);
}

void launcher_hide(App& app) {
  if (auto w = app.window(kLabel)) (void)w->hide();
}

void launcher_submit(App& app, const std::string& prompt, const std::optional<std::string>& context) {
  // The launcher is hidden before the main window is focused, and the prompt is sent last. The
  // context comes from the caller, because asking for the frontmost application at this point
  // could name this one.
  launcher_hide(app);
  environment().focus_main_window(app);
  Json payload = Json::object();
  payload["prompt"] = prompt;
  payload["context"] = null_or(context);
  (void)app.emit_to("main", kPromptEvent, payload);
}

std::optional<std::string> frontmost_app() {
  const auto& env = environment();
  auto raw = env.frontmost_app_name ? env.frontmost_app_name() : std::nullopt;
  // No known application is a normal outcome and reaches the web side as null.
  if (!raw) return std::nullopt;
  return text::context_from_name(*raw);
}

// ---- commands

void register_commands(commands::Table& table) {
  using commands::Answer;
  using commands::Call;
  using commands::Lane;
  table.add({.name = "launcher_shortcut_get", .lane = Lane::Main, .body = [](const Call&) -> Answer {
               return Json(current_accel());
             }});
  table.add({.name = "launcher_shortcut_default", .lane = Lane::Main, .body = [](const Call&) -> Answer {
               return Json(std::string(kDefaultAccelerator));
             }});
  table.add({.name = "launcher_shortcut_set", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               auto accelerator = QOVA_TRY(call.arg<std::string>("accelerator"));
               auto app = QOVA_TRY(call.state<App>("app"));
               // A parse, grab or file error becomes the command's answer, with its message;
               // success answers null.
               QOVA_TRY(set_launcher_shortcut(*app, accelerator));
               return Json(nullptr);
             }});
  table.add({.name = "frontmost_app", .lane = Lane::Main, .body = [](const Call&) -> Answer {
               return null_or(frontmost_app());
             }});
  table.add({.name = "launcher_submit", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               auto prompt = QOVA_TRY(call.arg<std::string>("prompt"));
               // The context may be left out; the prompt above is required.
               auto context = QOVA_TRY(call.opt_arg<std::string>("context"));
               auto app = QOVA_TRY(call.state<App>("app"));
               launcher_submit(*app, prompt, context);
               return Json(nullptr);
             }});
  table.add({.name = "launcher_hide", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               auto app = QOVA_TRY(call.state<App>("app"));
               launcher_hide(*app);
               return Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::launcher
