// Window and webview commands of the capability tables beyond the shell's
// own. Queries and actions that need the toolkit use the backend's
// GtkWindow / WebKitWebView; on a backend without them (headless) they fail
// with a sentence.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/gio_util.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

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
  if (!w || !w->alive()) return fail("There is no window labelled " + label + ".");
  return w;
}

Result<GtkWindow*> gtk_of(const Window& w) {
  auto* widget = static_cast<GtkWidget*>(w.native_window());
  if (!widget || !GTK_IS_WINDOW(widget)) return fail("This window offers no such operation here.");
  return GTK_WINDOW(widget);
}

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

template <class F>
void reply(PluginCall& call, F&& f) {
  Result<Json> r = f();
  if (!r) return call.responder.reject(r.error().message);
  call.responder.resolve(std::move(*r));
}

template <class F>
PluginHandler on_window(F f) {
  return [f](PluginCall call) {
    reply(call, [&]() -> Result<Json> {
      auto w = QOVA_TRY(target(call));
      return f(call, *w);
    });
  };
}

std::optional<GdkWindowState> state_of(GtkWindow* win) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
  if (!gw) return std::nullopt;
  return gdk_window_get_state(gw);
}

bool prefers_dark() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean dark = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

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

}  // namespace

void install_window_extras(App& app) {
  app.register_plugin_command("window", "set_min_size", on_window([](PluginCall& call, Window& w) -> Result<Json> {
    Args a(call);
    const Json& args = a.json();
    auto value = args.find("value");
    const Json& src = value != args.end() && value->is_object() ? *value : args;
    if (value != args.end() && value->is_null()) {
      if (auto r = w.set_min_size(std::nullopt); !r) return std::unexpected(r.error());
      return Json(nullptr);
    }
    auto width = src.find("width");
    auto height = src.find("height");
    if (width == src.end() || height == src.end() || !width->is_number_integer() || !height->is_number_integer())
      return std::unexpected(a.bad("width", "the minimum size needs a whole-number width and height"));
    int wv = width->get<int>(), hv = height->get<int>();
    if (wv < 0 || hv < 0) return std::unexpected(a.bad("width", "the minimum size cannot be negative"));
    if (auto r = w.set_min_size(Size{wv, hv}); !r) return std::unexpected(r.error());
    return Json(nullptr);
  }));

  app.register_plugin_command("window", "outer_size", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto s = QOVA_TRY(w.outer_size());
    return size_json(s);
  }));
  app.register_plugin_command("window", "scale_factor", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto s = QOVA_TRY(w.scale_factor());
    return Json(s);
  }));
  app.register_plugin_command("window", "current_monitor", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto m = w.current_monitor();
    if (!m) return Json(nullptr);
    return monitor_json(*m);
  }));
  app.register_plugin_command("window", "available_monitors", [](PluginCall call) {
    Json list = Json::array();
    for (const auto& m : call.app.monitors()) list.push_back(monitor_json(m));
    call.responder.resolve(std::move(list));
  });
  app.register_plugin_command("window", "primary_monitor", [](PluginCall call) {
    auto ms = call.app.monitors();
    call.responder.resolve(ms.empty() ? Json(nullptr) : monitor_json(ms.front()));
  });
  app.register_plugin_command("window", "get_all_windows", [](PluginCall call) {
    Json list = Json::array();
    for (const auto& l : call.app.window_labels()) list.push_back(l);
    call.responder.resolve(std::move(list));
  });
  app.register_plugin_command("window", "cursor_position", [](PluginCall call) {
    reply(call, []() -> Result<Json> {
      auto p = QOVA_TRY(pointer_position());
      return position_json(p);
    });
  });

  app.register_plugin_command("window", "title", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    const char* t = gtk_window_get_title(g);
    return Json(t ? t : "");
  }));
  app.register_plugin_command("window", "inner_position", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g));
    if (!gw) return fail("The window is not on screen.");
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    return position_json({x, y});
  }));
  app.register_plugin_command("window", "is_maximized", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    return Json(static_cast<bool>(gtk_window_is_maximized(g)));
  }));
  app.register_plugin_command("window", "is_fullscreen", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    auto st = state_of(g);
    return Json(st && (*st & GDK_WINDOW_STATE_FULLSCREEN));
  }));
  app.register_plugin_command("window", "is_decorated", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    return Json(static_cast<bool>(gtk_window_get_decorated(g)));
  }));
  app.register_plugin_command("window", "is_resizable", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    return Json(static_cast<bool>(gtk_window_get_resizable(g)));
  }));
  app.register_plugin_command("window", "internal_toggle_maximize", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    if (gtk_window_is_maximized(g)) gtk_window_unmaximize(g);
    else gtk_window_maximize(g);
    return Json(nullptr);
  }));
  app.register_plugin_command("window", "start_dragging", on_window([](PluginCall&, Window& w) -> Result<Json> {
    auto g = QOVA_TRY(gtk_of(w));
    auto p = QOVA_TRY(pointer_position());
    gtk_window_begin_move_drag(g, 1, p.x, p.y, GDK_CURRENT_TIME);
    return Json(nullptr);
  }));
  app.register_plugin_command("window", "theme", [](PluginCall call) {
    call.responder.resolve(prefers_dark() ? "dark" : "light");
  });
  app.register_plugin_command("window", "set_theme", [](PluginCall call) {
    Args a(call);
    auto theme = a.opt_text("theme");
    if (!theme) return call.responder.reject(theme.error().message);
    if (*theme && **theme != "light" && **theme != "dark")
      return call.responder.reject(a.bad("theme", "expected \"light\", \"dark\" or null").message);
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return call.responder.reject("There is no display whose theme could be set.");
    // GTK has one theme preference per application, not per window.
    if (!*theme) gtk_settings_reset_property(s, "gtk-application-prefer-dark-theme");
    else g_object_set(s, "gtk-application-prefer-dark-theme", **theme == "dark" ? TRUE : FALSE, nullptr);
    call.responder.resolve(nullptr);
  });
  app.register_plugin_command("window", "set_effects", [](PluginCall call) {
    call.responder.reject("Window effects are not available on this desktop.");
  });
  app.register_plugin_command("window", "set_badge_count", [](PluginCall call) {
    Args a(call);
    auto count = a.opt_integer("count");
    if (!count) return call.responder.reject(count.error().message);
    // The launcher-entry signal that docks and panels follow.
    auto bus = gio::connect_bus({});
    if (!bus) {
      std::fprintf(stderr, "[window] badge count not shown: %s\n", bus.error().message.c_str());
      return call.responder.reject("The badge count cannot be shown on this desktop.");
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count->value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count->has_value() && **count > 0));
    std::string uri = "application://" + call.app.identifier() + ".desktop";
    GError* raw = nullptr;
    gboolean ok = g_dbus_connection_emit_signal(bus->get(), nullptr, "/com/tessiro/desktop/launcherentry",
                                                "com.canonical.Unity.LauncherEntry", "Update",
                                                g_variant_new("(sa{sv})", uri.c_str(), &props), &raw);
    gio::ErrorPtr error(raw);
    if (!ok) return call.responder.reject("The badge count cannot be shown on this desktop.");
    call.responder.resolve(nullptr);
  });

  app.register_plugin_command("webview", "set_webview_zoom", on_window([](PluginCall& call, Window& w) -> Result<Json> {
    Args a(call);
    auto value = QOVA_TRY(a.number("value"));
    if (value <= 0 || value > 10) return std::unexpected(a.bad("value", "the zoom must be above 0 and at most 10"));
    auto v = QOVA_TRY(webview_of(w));
    webkit_web_view_set_zoom_level(v, value);
    return Json(nullptr);
  }));
  app.register_plugin_command("webview", "get_all_webviews", [](PluginCall call) {
    Json list = Json::array();
    for (const auto& l : call.app.window_labels()) list.push_back(Json{{"label", l}, {"windowLabel", l}});
    call.responder.resolve(std::move(list));
  });
  app.register_plugin_command("webview", "webview_size", on_window([](PluginCall&, Window& w) -> Result<Json> {
    if (auto v = webview_of(w)) {
      GtkAllocation al{};
      gtk_widget_get_allocation(GTK_WIDGET(*v), &al);
      return size_json({al.width, al.height});
    }
    auto s = w.inner_size();  // the webview fills its window
    if (!s) return std::unexpected(s.error());
    return size_json(*s);
  }));
  app.register_plugin_command("webview", "webview_position", on_window([](PluginCall&, Window& w) -> Result<Json> {
    if (auto v = webview_of(w)) {
      GtkAllocation al{};
      gtk_widget_get_allocation(GTK_WIDGET(*v), &al);
      return position_json({al.x, al.y});
    }
    return position_json({0, 0});
  }));
}

}  // namespace qova::shell::plugins
