// Window and webview commands of the capability tables beyond the shell's
// own. Queries and actions that need the toolkit use the backend's
// GtkWindow / WebKitWebView; on a backend without them (headless) they fail
// with a sentence.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/gio_util.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

// Picks the window a command acts on. Called from "main", {"label": "settings"} gives the settings
// window, while {"label": null}, no label or arguments that are no object give "main". A label of
// another type is an error rather than a fallback to the caller.
Result<std::shared_ptr<Window>> target(const PluginCall& call) {
  std::string label = call.label;
  if (call.args.is_object()) {
    auto it = call.args.find("label");
    if (it != call.args.end() && !it->is_null()) {
      if (!it->is_string()) return fail("The window label must be a string.");
      label = it->get<std::string>();
    }
  }
  auto w = call.app.window(label);
  // A window can still be listed under its label after it has stopped being alive, so both are
  // tested before a command touches its widgets.
  if (!w || !w->alive()) return fail("There is no window labelled " + label + ".");
  return w;
}

// The backend hands out an untyped pointer, null where there is no toolkit window. The GTK type
// check comes before the cast that callers rely on, so commands using this fail with a sentence on
// a headless backend.
Result<GtkWindow*> gtk_of(const Window& w) {
  auto* widget = static_cast<GtkWidget*>(w.native_window());
  if (!widget || !GTK_IS_WINDOW(widget)) return fail("This window offers no such operation here.");
  return GTK_WINDOW(widget);
}

// The same check for the web view. Callers either pass the failure on, as set_webview_zoom does,
// or fall back to another answer, as the size and position queries do.
Result<WebKitWebView*> webview_of(const Window& w) {
  auto* widget = static_cast<GtkWidget*>(w.native_webview());
  if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) return fail("This webview offers no such operation here.");
  return WEBKIT_WEB_VIEW(widget);
}

Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(Position p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"size", size_json(m.size)},
              {"position", position_json(m.position)},
              {"workArea", Json{{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}

// None until the widget is realized, since it has no GdkWindow before that.
std::optional<GdkWindowState> state_of(GtkWindow* win) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  if (!gw) return std::nullopt;
  return gdk_window_get_state(gw);
}

bool prefers_dark() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  // Must be a gboolean, which is an int: g_object_get writes that many bytes through the pointer,
  // more than a bool holds.
  gboolean dark = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Reads the pointer in root coordinates, the ones gtk_window_begin_move_drag expects, so
// start_dragging can pass them on unchanged. Display, seat and pointer can each be absent, and
// each is tested before use.
Result<Position> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("There is no display to read the cursor position from.");
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("There is no pointer to read the cursor position from.");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return Position{x, y};
}

// A command on the target window ("label", else the caller's own).
using OnWindow = Result<Json> (*)(PluginCall& call, Window& w);
// A command on the application as a whole.
using OnApp = Result<Json> (*)(PluginCall& call);

// Takes {"value": {"width": 400, "height": 300}} or the same two fields at the top level.
// {"value": null} removes the minimum; leaving everything out is an error, so a limit isn't
// cleared by accident.
Result<Json> set_min_size(PluginCall& call, Window& w) {
  const Json& args = call.args;
  auto value = args.find("value");
  // A value that is not an object leaves src at the top-level arguments; null is among these,
  // which is why it is handled before any field is read.
  const Json& src = value != args.end() && value->is_object() ? *value : args;
  if (value != args.end() && value->is_null()) {
    QOVA_TRY(w.set_min_size(std::nullopt));
    return Json(nullptr);
  }
  auto width = src.find("width");
  auto height = src.find("height");
  if (width == src.end() || height == src.end() || !width->is_number_integer() || !height->is_number_integer())
    return std::unexpected(call.invalid_arg("width", "the minimum size needs a whole-number width and height"));
  int wv = width->get<int>(), hv = height->get<int>();
  // Zero is allowed in either direction; only negative numbers are refused.
  if (wv < 0 || hv < 0) return std::unexpected(call.invalid_arg("width", "the minimum size cannot be negative"));
  QOVA_TRY(w.set_min_size(Size{wv, hv}));
  return Json(nullptr);
}

Result<Json> outer_size(PluginCall&, Window& w) {
  auto s = QOVA_TRY(w.outer_size());
  return size_json(s);
}

Result<Json> scale_factor(PluginCall&, Window& w) {
  auto s = QOVA_TRY(w.scale_factor());
  return Json(s);
}

Result<Json> current_monitor(PluginCall&, Window& w) {
  auto m = w.current_monitor();
  // No monitor is a valid answer, null for the page, and not a failure.
  if (!m) return Json(nullptr);
  return monitor_json(*m);
}

Result<Json> available_monitors(PluginCall& call) {
  Json list = Json::array();
  for (const auto& m : call.app.monitors()) list.push_back(monitor_json(m));
  return list;
}

Result<Json> primary_monitor(PluginCall& call) {
  auto ms = call.app.monitors();
  // The first monitor in the app's list counts as the primary one, so this answer depends on the
  // order in which monitors() returns them.
  return ms.empty() ? Json(nullptr) : monitor_json(ms.front());
}

Result<Json> get_all_windows(PluginCall& call) {
  Json list = Json::array();
  for (const auto& l : call.app.window_labels()) list.push_back(l);
  return list;
}

Result<Json> cursor_position(PluginCall&) {
  auto p = QOVA_TRY(pointer_position());
  return position_json(p);
}

Result<Json> title(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  const char* t = gtk_window_get_title(g);
  // GTK returns null for a window whose title was never set; the page gets an empty string.
  return Json(t ? t : "");
}

// Gives the origin of the window's GdkWindow in root coordinates. It needs a realized window,
// because the GdkWindow that holds the position does not exist earlier.
Result<Json> inner_position(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g));
  if (!gw) return fail("The window is not on screen.");
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  return position_json({x, y});
}

Result<Json> is_maximized(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  return Json(static_cast<bool>(gtk_window_is_maximized(g)));
}

// GTK 3 has no getter for this, so the flag is read from the GdkWindow's state. A window not yet
// realized has no state and counts as not fullscreen.
Result<Json> is_fullscreen(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  auto st = state_of(g);
  return Json(st && (*st & GDK_WINDOW_STATE_FULLSCREEN));
}

Result<Json> is_decorated(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  return Json(static_cast<bool>(gtk_window_get_decorated(g)));
}

Result<Json> is_resizable(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  return Json(static_cast<bool>(gtk_window_get_resizable(g)));
}

// Both calls are requests to the window manager, which may act later or not at all, so
// is_maximized can still give the old value right after this answers.
Result<Json> toggle_maximize(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  if (gtk_window_is_maximized(g))
    gtk_window_unmaximize(g);
  else
    gtk_window_maximize(g);
  return Json(nullptr);
}

Result<Json> start_dragging(PluginCall&, Window& w) {
  auto g = QOVA_TRY(gtk_of(w));
  auto p = QOVA_TRY(pointer_position());
  // Button 1 is the primary mouse button, the one taken to be held down. No input event reaches
  // this command, so GDK_CURRENT_TIME stands in for its timestamp. The window manager carries the
  // move on, and the answer does not wait for the drag to end.
  gtk_window_begin_move_drag(g, 1, p.x, p.y, GDK_CURRENT_TIME);
  return Json(nullptr);
}

Result<Json> theme(PluginCall&) { return Json(prefers_dark() ? "dark" : "light"); }

// "dark" and "light" set GTK's preference; null or no theme drops the override, so the desktop's
// own setting applies again. The text is checked before the settings are fetched, so a wrong name
// is reported as such even without a display.
Result<Json> set_theme(PluginCall& call) {
  auto theme = QOVA_TRY(call.opt_arg<std::string>("theme"));
  if (theme && *theme != "light" && *theme != "dark")
    return std::unexpected(call.invalid_arg("theme", "expected \"light\", \"dark\" or null"));
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return fail("There is no display whose theme could be set.");
  // GTK has one theme preference per application, not per window.
  if (!theme)
    gtk_settings_reset_property(s, "gtk-application-prefer-dark-theme");
  else
    g_object_set(s, "gtk-application-prefer-dark-theme", *theme == "dark" ? TRUE : FALSE, nullptr);
  return Json(nullptr);
}

Result<Json> set_effects(PluginCall&) { return fail("Window effects are not available on this desktop."); }

// A count of 3 is sent as 3 and visible. A missing count is sent as 0 and hidden; 0 and negative
// counts are hidden too, so the page clears the badge by leaving the count out.
Result<Json> set_badge_count(PluginCall& call) {
  auto count = QOVA_TRY(call.opt_arg<std::int64_t>("count"));
  // The launcher-entry signal that docks and panels follow.
  auto bus = gio::connect_bus({});
  if (!bus) {
    // The bus error's detail goes to the log only; the page gets a general sentence.
    std::fprintf(stderr, "[window] badge count not shown: %s\n", bus.error().message.c_str());
    return fail("The badge count cannot be shown on this desktop.");
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value() && *count > 0));
  std::string uri = "application://" + call.app.identifier() + ".desktop";
  GError* raw = nullptr;
  // The null destination makes this a broadcast. Success means that the signal was handed to the
  // connection, not that a dock shows it. Building the tuple also ends props, so the builder needs
  // no clearing afterwards.
  gboolean ok = g_dbus_connection_emit_signal(bus->get(), nullptr, "/com/tessiro/desktop/launcherentry",
                                              "com.canonical.Unity.LauncherEntry", "Update",
                                              g_variant_new("(sa{sv})", uri.c_str(), &props), &raw);
  gio::ErrorPtr error(raw);
  if (!ok) return fail("The badge count cannot be shown on this desktop.");
  return Json(nullptr);
}

// The level is a factor: 1 is normal size and 1.5 is 150 %. 10 is still accepted and 0 is not. The
// range is checked before the web view is looked up, so a wrong value gets its own error on any
// backend.
Result<Json> set_webview_zoom(PluginCall& call, Window& w) {
  auto value = QOVA_TRY(call.arg<double>("value"));
  if (value <= 0 || value > 10)
    return std::unexpected(call.invalid_arg("value", "the zoom must be above 0 and at most 10"));
  auto v = QOVA_TRY(webview_of(w));
  webkit_web_view_set_zoom_level(v, value);
  return Json(nullptr);
}

Result<Json> get_all_webviews(PluginCall& call) {
  Json list = Json::array();
  // Each window has one webview under the window's own label, so both fields carry the same text.
  for (const auto& l : call.app.window_labels()) list.push_back(Json{{"label", l}, {"windowLabel", l}});
  return list;
}

// Prefers the size GTK allotted to the web view's widget; without one, the window's inner size
// answers, so this query also works on a headless backend.
Result<Json> webview_size(PluginCall&, Window& w) {
  if (auto v = webview_of(w)) {
    GtkAllocation al{};
    gtk_widget_get_allocation(GTK_WIDGET(*v), &al);
    return size_json({al.width, al.height});
  }
  return size_json(QOVA_TRY(w.inner_size()));  // the webview fills its window
}

Result<Json> webview_position(PluginCall&, Window& w) {
  if (auto v = webview_of(w)) {
    GtkAllocation al{};
    gtk_widget_get_allocation(GTK_WIDGET(*v), &al);
    // Offsets inside the window, not screen coordinates. The fallback of 0, 0 fits a webview that
    // fills its window.
    return position_json({al.x, al.y});
  }
  return position_json({0, 0});
}

// One page command: on the target window, or on the application.
struct Row {
  const char* plugin;
  const char* name;
  // A row sets exactly one of the two functions: rows for the application put nullptr here and
  // name theirs in on_app.
  OnWindow on_window = nullptr;
  OnApp on_app = nullptr;
};

const Row kRows[] = {
    {"window", "set_min_size", set_min_size},
    {"window", "outer_size", outer_size},
    {"window", "scale_factor", scale_factor},
    {"window", "current_monitor", current_monitor},
    {"window", "available_monitors", nullptr, available_monitors},
    {"window", "primary_monitor", nullptr, primary_monitor},
    {"window", "get_all_windows", nullptr, get_all_windows},
    {"window", "cursor_position", nullptr, cursor_position},
    {"window", "title", title},
    {"window", "inner_position", inner_position},
    {"window", "is_maximized", is_maximized},
    {"window", "is_fullscreen", is_fullscreen},
    {"window", "is_decorated", is_decorated},
    {"window", "is_resizable", is_resizable},
    {"window", "internal_toggle_maximize", toggle_maximize},
    {"window", "start_dragging", start_dragging},
    {"window", "theme", nullptr, theme},
    {"window", "set_theme", nullptr, set_theme},
    {"window", "set_effects", nullptr, set_effects},
    {"window", "set_badge_count", nullptr, set_badge_count},
    {"webview", "set_webview_zoom", set_webview_zoom},
    {"webview", "get_all_webviews", nullptr, get_all_webviews},
    {"webview", "webview_size", webview_size},
    {"webview", "webview_position", webview_position},
};

// Turns a row into the registered handler, which keeps its own copy of the row. Application rows
// are answered before any window is looked up, so "theme" succeeds even when its arguments name a
// label that doesn't exist.
PluginHandler handler(const Row& row) {
  return row_handler([row](PluginCall& call) -> Answer {
    if (row.on_app) return row.on_app(call);
    // The shared pointer keeps the Window object alive until the command returns.
    auto w = QOVA_TRY(target(call));
    return row.on_window(call, *w);
  });
}

}  // namespace

// These rows share the "window" plugin name with the ones install_window_plugin registers. The two
// sets of command names don't overlap, and a row added to either table must keep it so.
void install_window_extras(App& app) {
  for (const Row& row : kRows) app.register_plugin_command(row.plugin, row.name, handler(row));
}

}  // namespace qova::shell::plugins
