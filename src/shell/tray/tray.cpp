/*
 * Builds the tray icon and its menu through a TrayShell, and handles menu clicks, closes of the
 * main window and two client commands. setup() stores a TrayState, builds the default menu,
 * creates the icon and last installs the close handler. Clicks arrive in on_menu(), which acts on
 * the built-in ids and emits an event for others. set_tray_menu() later finds the same TrayState
 * and swaps in a menu built by the same build_menu().
 */
#include "src/shell/tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

#include "platform/base/log.h"
#include "platform/rt/pool.h"
#include "platform/shell/plugins/notifications.h"
#include "src/shell/main_window/main_window.h"
#include "src/shell/tray/tray_icon_png.h"

namespace qova_desktop_app_lib::commands {

// Checks the kind before the other fields, so an unknown kind is reported even when id or label is
// missing too. A separator returns before they are read: {"kind": "separator", "id": 5} is
// accepted.
Result<tray::TrayMenuEntry> Decode<tray::TrayMenuEntry>::from(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum TrayMenuEntry"));
  auto kind = v.find("kind");
  if (kind == v.end()) return qova::base::fail("missing field `kind`");
  if (!kind->is_string()) return std::unexpected(invalid_type(*kind, "variant identifier"));
  const auto name = kind->get<std::string>();
  if (name == "separator") return tray::TrayMenuEntry(tray::Separator{});
  if (name != "item") return qova::base::fail("unknown variant `" + name + "`, expected `item` or `separator`");
  auto id = QOVA_TRY(field<std::string>(v, "id"));
  auto label = QOVA_TRY(field<std::string>(v, "label"));
  auto enabled = QOVA_TRY(field<bool>(v, "enabled"));
  return tray::TrayMenuEntry(tray::Item{std::move(id), std::move(label), enabled});
}

}  // namespace qova_desktop_app_lib::commands

namespace qova_desktop_app_lib::tray {
namespace {

using qova::base::Result;
using qova::shell::App;

constexpr std::string_view kLog = "qova_desktop_app_lib::tray";

// Runs a full trial decode and throws the picture away. The close counts as part of the test,
// because it is where the loader reports data that ends too early. The pixbuf belongs to the
// loader and goes with it.
bool png_decodes(const std::uint8_t* data, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  bool ok = gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr) &&
            gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  // A loader has to be closed before its last reference is dropped, also when an earlier step
  // failed.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return ok;
}

// The close handler of `main`: hide instead of closing; the first close in
// a run also shows the notice.
void install_close_handler(App& app) {
  // Held by shared_ptr because an atomic cannot be copied and the handler may be; copies then
  // share one flag.
  auto notice_shown = std::make_shared<std::atomic<bool>>(false);
  app.on_window_event([notice_shown](App& a, const std::string& label, qova::shell::WindowEvent& event) {
    if (label != "main" || event.kind != qova::shell::WindowEventKind::CloseRequested) return;
    event.prevent_close = true;
    if (auto w = a.window("main")) (void)w->hide();
    // exchange() returns the previous value: false on the first close, which goes on to the
    // notice, and true on later ones, which stop here. The flag is set even when no notifier is
    // found.
    if (notice_shown->exchange(true)) return;
    // Looked up here, so that without the plugin no task starts at all.
    auto* notifier = a.state<qova::shell::plugins::notifications::Notifier>();
    if (!notifier) return;
    qova::rt::spawn([notifier] {
      qova::shell::plugins::notifications::Notification n;
      n.title = std::string(kNoticeTitle);
      n.body = std::string(kNoticeBody);
      if (auto r = notifier->notify(n); !r)
        qova::log::debug(kLog, "the first-close notice failed: {}", r.error().message);
    });
  });
}

}  // namespace

// The ids must match those on_menu() compares against; an entry with another id would only emit
// the action event.
std::vector<TrayMenuEntry> default_menu() {
  return {Item{"open", "Open Qova", true}, Item{"settings", "Settings", true}, Separator{}, Item{"quit", "Quit", true}};
}

commands::Json to_json(const PlatformInfo& info) {
  commands::Json j = commands::Json::object();
  j["os"] = info.os;
  j["app_version"] = info.app_version;
  return j;
}

// Stops at the first entry that fails and returns its error, so callers get a complete menu or
// none. An empty list gives an empty menu.
Result<std::shared_ptr<TrayMenu>> build_menu(TrayShell& shell, const std::vector<TrayMenuEntry>& entries) {
  auto menu = QOVA_TRY(shell.create_menu());
  for (const auto& entry : entries) {
    Result<void> r =
        std::holds_alternative<Separator>(entry) ? menu->append_separator() : menu->append_item(std::get<Item>(entry));
    QOVA_TRY(r);
  }
  return menu;
}

Result<void> setup(App& app, std::shared_ptr<TrayShell> shell) {
  if (!shell) shell = make_appindicator_shell();
  auto state = std::make_shared<TrayState>();
  state->shell = shell;
  // Registered before anything can fail. After a failed setup the state exists with a null icon,
  // which set_tray_menu() reports as "tray not found".
  app.manage<TrayState>(state);

  TrayIconOptions icon_options;
  icon_options.id = "main";
  icon_options.tooltip = "Qova";
  icon_options.menu_on_left_click = true;
  auto menu = QOVA_TRY(build_menu(*shell, default_menu()));
  // An image that does not decode leaves icon_png unset, and the tray is still created without it.
  if (png_decodes(kTrayIconPng, kTrayIconPngSize)) {
    icon_options.icon_png = std::vector<std::uint8_t>(kTrayIconPng, kTrayIconPng + kTrayIconPngSize);
    icon_options.icon_is_template = true;
  }
  // The click handler keeps this pointer, so the App must outlive the icon.
  App* app_ptr = &app;
  auto icon =
      QOVA_TRY(shell->create_icon(icon_options, menu, [app_ptr](const std::string& id) { on_menu(*app_ptr, id); }));
  state->icon = icon;
  // Comes last on purpose: if closing hid the window without an icon in place, the user would have
  // no tray menu to bring it back or quit.
  if (app.window("main")) install_close_handler(app);
  return {};
}

void setup_or_report(App& app, std::shared_ptr<TrayShell> shell) {
  if (auto r = setup(app, std::move(shell)); !r)
    std::fprintf(stderr, "[tray] setup failed (continuing without tray): %s\n", r.error().message.c_str());
}

Result<void> set_tray_menu(App& app, const std::vector<TrayMenuEntry>& entries) {
  auto* state = app.state<TrayState>();
  if (!state || !state->shell) return qova::base::fail("tray not found");
  // Built apart from the menu in use, so an entry that fails leaves the current one attached. A
  // build error is also returned ahead of the missing-icon error below.
  auto menu = QOVA_TRY(build_menu(*state->shell, entries));
  if (!state->icon) return qova::base::fail("tray not found");
  return state->icon->set_menu(menu);
}

PlatformInfo get_platform_info(App& app) { return PlatformInfo{"macos", app.version()}; }

void on_menu(App& app, const std::string& item_id) {
  auto action = [&] {
    commands::Json payload = commands::Json::object();
    payload["id"] = item_id;
    (void)app.emit(kActionEvent, payload);
  };
  if (item_id == "quit") {
    app.exit(0);
  } else if (item_id == "open") {
    main_window::focus_main_window(app);
  } else if (item_id == "settings") {
    // The window is brought forward before the event goes out.
    main_window::focus_main_window(app);
    action();
  } else {
    action();
  }
}

void register_commands(commands::Table& table) {
  table.add({.name = "get_platform_info",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto app = QOVA_TRY(call.state<App>("app"));
               return to_json(get_platform_info(*app));
             }});
  table.add({.name = "set_tray_menu",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto app = QOVA_TRY(call.state<App>("app"));
               // The whole list is decoded before the tray is touched, so one malformed entry
               // rejects the call and the menu stays as it was.
               auto entries = QOVA_TRY(call.arg<std::vector<TrayMenuEntry>>("entries"));
               QOVA_TRY(set_tray_menu(*app, entries));
               return commands::Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::tray
