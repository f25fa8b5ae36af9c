#pragma once
// Installing the shell plugins into an App: each installer registers the
// plugin's page commands ("plugin:<plugin>|<command>", documented in
// README.md) and its native service as managed state, so that modules look
// it up by type:
//
//   app.state<dialogs::Dialogs>()              dialogs (FolderPicker, SavePicker, ...)
//   app.state<notifications::Notifier>()       notifications
//   app.state<clipboard::Clipboard>()          clipboard
//   app.state<autostart::LaunchAtLogin>()      launch at login
//   app.state<shortcuts::GlobalShortcuts>()    global shortcuts (absent without a display)
//   app.state<UpdaterDefaults>()               the updater's configured endpoint, key and version
//   app.state<ProcessControl>()                exit and restart
//
// Every installer runs on the main thread, once, in the builder's plugin
// list. The capability tables decide which window may call which command;
// the installers only add the commands.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/endpoints.h"
#include "platform/shell/app.h"
#include "platform/shell/plugins/autostart.h"
#include "platform/shell/plugins/clipboard.h"
#include "platform/shell/plugins/dialogs.h"
#include "platform/shell/plugins/global_shortcuts.h"
#include "platform/shell/plugins/notifications.h"
#include "platform/shell/plugins/updater.h"

namespace qova::shell::plugins {

// opener: open_url {url, with?}, open_path {path, with?}, reveal_item_in_dir {path}
// (URL scope "opener:url", path scope "opener:path").
struct OpenerOptions {
  std::string bus_address;  // for reveal_item_in_dir; empty: the session bus
};
void install_opener_plugin(App& app, OpenerOptions options = {});

// fs: stat, read_dir, read_file, read_text_file, write_file,
// write_text_file, mkdir, remove, rename, open, read, write, seek, fstat
// (path scope "fs"); open files are resources (resources|close).
void install_fs_plugin(App& app);

// dialog: message, open, save. Null `dialogs`: the GTK dialogs.
void install_dialog_plugin(App& app, std::shared_ptr<dialogs::Dialogs> dialogs = nullptr);

// clipboard: write_text {text}. Null: the GTK clipboard.
void install_clipboard_plugin(App& app, std::shared_ptr<clipboard::Clipboard> clipboard = nullptr);

// notification: notify, is_permission_granted, request_permission,
// remove_active. Null `notifier`: org.freedesktop.Notifications.
void install_notification_plugin(App& app, std::shared_ptr<notifications::Notifier> notifier = nullptr);

// autostart: enable, disable, is_enabled (native callers use the managed
// LaunchAtLogin).
void install_autostart_plugin(App& app, autostart::Options options);

// Global shortcuts: no page commands; `handler` gets every press and
// release, posted to the main thread. Without a display this prints one
// "[global-shortcut] " line and the state stays absent.
using ShortcutHandler = std::function<void(App& app, const shortcuts::Hotkey& hotkey, shortcuts::KeyState state)>;
void install_global_shortcut_plugin(App& app, ShortcutHandler handler, const std::string& display = {});

// process: exit {code}, restart.
class ProcessControl {
 public:
  // Remembers the executable and the command line to start again (program
  // name first; empty: the arguments of this process); taken at start,
  // before an update can replace the executable.
  explicit ProcessControl(std::vector<std::string> arguments = {});
  void exit(App& app, int code);
  // Ends the run loop; when the process then exits, the remembered command
  // line replaces it (exec), so a single-instance lock or bus name of the
  // old one is gone by the time the new one starts.
  base::Result<void> restart(App& app);
  const std::filesystem::path& executable() const { return executable_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
};
void install_process_plugin(App& app, std::vector<std::string> restart_arguments = {});

// updater: check, download, install, download_and_install. A download's
// progress goes to the calling webview as kDownloadProgressEvent.
inline constexpr std::string_view kDownloadProgressEvent = "updater://download-progress";
struct UpdaterDefaults {
  updater::Config config;  // endpoint, public key, version, target, HTTP options
  // A config for another endpoint and comparator (release channels).
  updater::Config with(std::string endpoint, updater::Comparator comparator) const;
};
void install_updater_plugin(App& app, updater::Config config);

// window: the commands of the capability tables beyond the shell's own
// (set_min_size, start_dragging, set_theme, set_badge_count, set_effects,
// title, theme, outer_size, inner_position, scale_factor, is_maximized,
// current_monitor, primary_monitor, available_monitors, cursor_position,
// internal_toggle_maximize, ...) and webview: set_webview_zoom,
// get_all_webviews, webview_position, webview_size.
void install_window_extras(App& app);

// The updater's settings from the build settings: the endpoint
// "https://<release host>/qova-desktop/latest.json", the minisign public key,
// the running version and the installed tree (updater::running_bundle(), so
// call it at start-up). An empty release host makes every check fail with a
// sentence.
updater::Config default_updater_config(const net::Endpoints& endpoints, std::string current_version);

// Every plugin, in the start-up order: notifications (only when
// `notifications` is set: the executable runs from a bundle), opener,
// updater, process, file system, dialogs, launch at login, clipboard,
// global shortcuts; then the window and webview commands. Deep links are
// registered by their own module between notifications and the opener.
struct AllPlugins {
  bool notifications = true;
  updater::Config updater;
  autostart::Options autostart;
  ShortcutHandler shortcut_handler;
  // The command line a restart runs, program name first (the program
  // leaves out what must not happen twice); empty: this process's own.
  std::vector<std::string> restart_arguments;
};
void install_all(App& app, AllPlugins options);

}  // namespace qova::shell::plugins
