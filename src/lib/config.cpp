/*
 * Builds the fixed start-up context: the main window's settings, the embedded assets, and the
 * tables that say which window may call which command on which URLs and paths. The context builder
 * reads the home and cache folders from the environment and passes them to the capability tables,
 * where they give the path variables their values. Window labels tie the parts together, since the
 * tables grant commands by label.
 */
#include "src/lib/config.h"

#include <cstdlib>

#include "platform/base/xdg.h"
#include "src/meetings/meeting_capture/recordings.h"

namespace qova_desktop_app_lib {

using qova::shell::Capability;
using qova::shell::ScopeKind;
using qova::shell::ScopeRule;

// Only the window list is filled here; name, version, identifier, link schemes and updater
// settings keep the initial values of their fields.
AppConfig default_config() {
  AppConfig c;
  qova::shell::WindowConfig main;
  // The capability rows and scopes below name this label. Under another label the window would
  // match only the "*" rows and lose its file, dialog and updater commands.
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kMainWindowTitle);
  main.size = {1460, 800};
  // The starting size must not be below this minimum in either direction; 1460 by 800 leaves room
  // over 960 by 640.
  main.min_size = qova::shell::Size{960, 640};
  main.center = false;
  main.resizable = main.maximizable = main.minimizable = main.closable = true;
  main.fullscreen = main.maximized = false;
  main.focus = main.focusable = main.visible = main.decorations = true;
  main.transparent = true;
  main.always_on_top = main.always_on_bottom = main.visible_on_all_workspaces = main.skip_taskbar = false;
  main.drag_drop = false;
  main.autofill = true;
  c.windows.push_back(std::move(main));
  return c;
}

// Rows add up: a window's commands are those of all the rows that match its label.
// "recorder-pill", for example, gets fs:write from one row, window:show from another and
// window:close from a third. Scope rules are a separate list that names the URLs and paths for a
// group of commands, so giving a window a new file or opener command also means looking at the
// scopes at the end.
qova::shell::Capabilities default_capabilities(const std::string& home, const std::string& app_cache) {
  qova::shell::Capabilities caps;
  const std::vector<std::string> every{"*"};
  const std::vector<std::string> main_only{"main"};

  // The shell's default set, for every window.
  caps.add(Capability{every,
                      {},
                      {
                          "app:name",
                          "app:version",
                          "app:identifier",
                          "app:bundle_type",
                          "app:shell_version",
                          "app:supports_multiple_windows",
                          "app:register_listener",
                          "app:remove_listener",
                          "event:emit",
                          "event:emit_to",
                          "event:listen",
                          "event:unlisten",
                          "image:*",
                          "menu:*",
                          "path:join",
                          "path:resolve",
                          "path:resolve_directory",
                          "path:normalize",
                          "path:dirname",
                          "path:basename",
                          "path:extname",
                          "path:is_absolute",
                          "resources:close",
                          "tray:new",
                          "tray:get_by_id",
                          "tray:remove_by_id",
                          "tray:set_icon",
                          "tray:set_menu",
                          "tray:set_title",
                          "tray:set_tooltip",
                          "tray:set_visible",
                          "webview:get_all_webviews",
                          "webview:webview_position",
                          "webview:webview_size",
                          "webview:internal_toggle_devtools",
                          "window:title",
                          "window:theme",
                          "window:activity_name",
                          "window:scene_identifier",
                          "window:current_monitor",
                          "window:primary_monitor",
                          "window:monitor_from_point",
                          "window:available_monitors",
                          "window:cursor_position",
                          "window:inner_position",
                          "window:outer_position",
                          "window:inner_size",
                          "window:outer_size",
                          "window:scale_factor",
                          "window:is_*",
                          "window:get_all_windows",
                          "window:internal_toggle_maximize",
                      }});
  // Reading, removing and renaming files, the dialogs, process control and updates are for the
  // main window alone. The commands that write files are in the next row because a second window
  // shares them.
  caps.add(Capability{main_only,
                      {},
                      {
                          "clipboard:write_text",
                          "deep-link:get_current",
                          "dialog:message",
                          "dialog:open",
                          "dialog:save",
                          "fs:fstat",
                          "fs:read",
                          "fs:read_dir",
                          "fs:read_file",
                          "fs:read_text_file",
                          "fs:remove",
                          "fs:rename",
                          "fs:seek",
                          "fs:stat",
                          "notification:*",
                          "opener:open_path",
                          "process:exit",
                          "process:restart",
                          "updater:check",
                          "updater:download",
                          "updater:download_and_install",
                          "updater:install",
                          "webview:set_webview_zoom",
                          "window:set_badge_count",
                          "window:set_effects",
                          "window:set_min_size",
                          "window:set_size",
                          "window:set_theme",
                          "window:unminimize",
                      }});
  // These two windows are also the ones named by the "fs" scope at the end, so a window added here
  // needs adding there too. The recorder window can write files but has no row for reading them
  // back.
  caps.add(Capability{
      {"main", "recorder-pill"}, {}, {"fs:mkdir", "fs:open", "fs:write", "fs:write_file", "fs:write_text_file"}});
  caps.add(Capability{
      {"main", "meeting-prompt", "recorder-pill"}, {}, {"window:set_focus", "window:show", "window:start_dragging"}});
  // The star stands for the rest of the label, so "reminder-7" is covered without a row of its
  // own.
  caps.add(Capability{{"main", "reminder-*"}, {}, {"opener:open_url", "opener:reveal_item_in_dir"}});
  caps.add(Capability{{"meeting-prompt", "recorder-pill"}, {}, {"window:set_always_on_top", "window:set_position"}});
  // The main window is not in this row, and no other row gives it window:close either.
  caps.add(Capability{{"meeting-prompt", "recorder-pill", "reminder-*"}, {}, {"window:close"}});
  caps.add(Capability{every, {"reminder-*"}, {"window:hide"}});

  // System settings links are kept to the windows that hold opener:open_url. The next rule names
  // every window, but that alone opens nothing: a window such as "meeting-prompt" has no row with
  // the command.
  caps.add_scope(ScopeRule{"opener:url", ScopeKind::Url, {"main", "reminder-*"}, {}, {"x-apple.systempreferences:*"}});
  caps.add_scope(ScopeRule{"opener:url", ScopeKind::Url, every, {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
  caps.add_scope(ScopeRule{"opener:path", ScopeKind::Path, main_only, {}, {"$HOME", "$HOME/**"}});
  // The recordings folder, as the capture names it.
  const std::string recordings = "$APPCACHE/" + std::string(meeting_capture::kRecordingsFolder);
  // File commands are tied to the recordings folder, not to the whole cache or home folder. The
  // folder itself is listed for calls that name it directly, such as creating or listing it.
  caps.add_scope(ScopeRule{
      "fs", ScopeKind::Path, {"main", "recorder-pill"}, {}, {recordings, recordings + "/*", recordings + "/**"}});
  if (!home.empty()) caps.set_path_variable("$HOME", home);
  if (!app_cache.empty()) caps.set_path_variable("$APPCACHE", app_cache);
  return caps;
}

AppContext build_context(std::span<const qova::shell::AssetEntry> assets,
                         std::span<const std::string_view> script_hashes) {
  AppContext ctx;
  ctx.config = default_config();
  ctx.assets = qova::shell::AssetTable(assets, script_hashes);
  std::string home;
  // HOME counts only as an absolute path. A missing, empty or relative value leaves home empty, so
  // the opener's path scope matches nothing; the empty text fails the test because its first
  // character is the terminator, not a slash.
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') home = h;
  std::string cache;
  // Without a cache folder start-up still goes on, with the recordings scope matching nothing.
  if (auto c = qova::base::cache_dir()) cache = c->string();
  ctx.capabilities = default_capabilities(home, cache);
  return ctx;
}

}  // namespace qova_desktop_app_lib
