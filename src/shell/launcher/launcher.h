#pragma once
// The quick launcher: a small prompt bar, the window `launcher`, that a
// system-wide shortcut shows and hides from any application. On opening it
// is told the name of the application that was in front ("launcher-shown",
// to `launcher` only); a submitted prompt goes to the main window
// ("launcher-prompt", to `main` only), which starts a chat with it.
//
// The shortcut is the user's choice, kept in "launcher-settings.json" in
// the application data folder ({"shortcut": text}; empty switches it off;
// default "CmdOrCtrl+Shift+Space"). The file is read once at start-up.
//
// The active accelerator (`current_accel`) is one process-wide text behind
// its own mutex, held only to copy or replace it. After every successful
// change the grab and the active text agree; a failed change leaves both
// as they were (also when writing the file fails after the new grab was
// made: the old grab is put back).
//
// Threading: everything here runs on the main thread, except
// current_accel/set_active_accel/matches_active, which any thread may use.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/shell/launcher/accel.h"

namespace qova_desktop_app_lib::launcher {

inline constexpr std::string_view kDefaultAccelerator = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view kLabel = "launcher";
inline constexpr std::string_view kSettingsFile = "launcher-settings.json";
// Emitted to the main window with the prompt the launcher sends on.
inline constexpr std::string_view kPromptEvent = "launcher-prompt";
// Emitted to the launcher window when it shows, with the application that
// was in front.
inline constexpr std::string_view kShownEvent = "launcher-shown";
inline constexpr int kWidth = 640;
inline constexpr int kHeight = 96;

// What the launcher uses of its surroundings. Start-up may replace any
// part; tests replace them with doubles. Empty members keep the default.
struct Environment {
  // The application data folder (default: XDG, qova::base::data_dir).
  std::function<qova::base::Result<std::filesystem::path>()> data_dir;
  // Grabs of the system-wide shortcut (default: the global-shortcut
  // plugin's state in the App; failing when it is absent).
  std::function<qova::base::Result<void>(qova::shell::App&, const Hotkey&)> register_hotkey;
  std::function<qova::base::Result<void>(qova::shell::App&, const Hotkey&)> unregister_hotkey;
  // Brings the main window forward (default: main_window::focus_main_window).
  std::function<void(qova::shell::App&)> focus_main_window;
  // Makes the launcher a floating panel with the tag "launcher" and the
  // word "bar" (default: macos_panel::apply).
  std::function<void(qova::shell::App&, std::shared_ptr<qova::shell::Window>, std::string_view tag,
                     std::string_view word)>
      apply_panel;
  // The primary monitor (default: GDK's; without GDK the App's first).
  std::function<std::optional<qova::shell::Monitor>(qova::shell::App&)> primary_monitor;
  // The raw name of the frontmost application (default: X11, see
  // desktop::frontmost_app_name_x11).
  std::function<std::optional<std::string>()> frontmost_app_name;
};
// Replaces the members that `env` sets; set_environment(default_environment())
// puts every default back.
void set_environment(Environment env);
Environment default_environment();
const Environment& environment();

// ---- the active accelerator
std::string current_accel();
void set_active_accel(std::string text);
// Parses the active text anew and compares grabs; an empty or invalid
// active text never matches.
bool matches_active(const Hotkey& pressed);

// ---- the settings file
// "no app data dir: {error}" when the folder cannot be resolved.
qova::base::Result<std::filesystem::path> launcher_settings_path(qova::shell::App& app);
// The stored shortcut; the default when the file is missing, unreadable,
// not JSON or its "shortcut" is not text; "" when the key is absent.
std::string read_persisted_accel(qova::shell::App& app);
// Creates the folder, then writes {"shortcut": text} pretty-printed (two
// spaces, no final newline) in one write over any previous content.
qova::base::Result<void> write_persisted_accel(qova::shell::App& app, std::string_view text);

// ---- registration
// Once, from the setup hook, before the tray.
void register_startup_shortcut(qova::shell::App& app);
// The launcher's quit step: the global shortcuts' event thread is joined.
void stop_global_shortcuts(qova::shell::App& app);
// Behind launcher_shortcut_set.
qova::base::Result<void> set_launcher_shortcut(qova::shell::App& app, std::string_view requested);
// The global-shortcut handler: a press of the active accelerator toggles.
void handle_launcher_hotkey(qova::shell::App& app, const Hotkey& hotkey,
                            qova::shell::plugins::shortcuts::KeyState state);

// ---- the window
struct LogicalPoint {
  double x = 0;
  double y = 0;
};
// Where the launcher opens on `primary` (1440 x 900 at the origin when
// there is none): centred, 32 % down, never left of or above the monitor.
LogicalPoint placement(const std::optional<qova::shell::Monitor>& primary);

void toggle(qova::shell::App& app);
void reveal(qova::shell::App& app, qova::shell::Window& window, const std::optional<std::string>& context);
void launcher_hide(qova::shell::App& app);
void launcher_submit(qova::shell::App& app, const std::string& prompt, const std::optional<std::string>& context);

// The frontmost application's name, cleaned (text::context_from_name).
std::optional<std::string> frontmost_app();

// launcher_shortcut_get, launcher_shortcut_default, launcher_shortcut_set,
// frontmost_app, launcher_submit, launcher_hide: synchronous.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::launcher
