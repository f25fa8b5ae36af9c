#include "src/shell/history_nav/history_nav.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>

namespace qova_desktop_app_lib::history_nav {
namespace {

using qova::shell::App;

// The watcher lives until the process exits and holds the application.
struct Watch {
  App* app;
  GtkWidget* main;  // the main window's toplevel; null: not resolved
  // One release may be emitted on several widgets as it propagates; it
  // counts once.
  guint32 last_time = 0;
  GdkWindow* last_window = nullptr;
  guint last_button = 0;
};

// An emission hook sees every "button-release-event" of every widget
// before the widgets' own handlers run (WebKit's included) and cannot stop
// the event: it is watched, never consumed.
gboolean on_release(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (n < 2) return TRUE;
  auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
  auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&values[1]));
  guint button = 0;
  if (!widget || !event || gdk_event_get_event_type(event) != GDK_BUTTON_RELEASE ||
      !gdk_event_get_button(event, &button))
    return TRUE;
  guint32 time = gdk_event_get_time(event);
  GdkWindow* window = gdk_event_get_window(event);
  if (time == w->last_time && window == w->last_window && button == w->last_button) return TRUE;
  w->last_time = time;
  w->last_window = window;
  w->last_button = button;
  bool in_main = w->main && gtk_widget_get_toplevel(widget) == w->main;
  on_button_release(*w->app, w->main != nullptr, in_main, button);
  return TRUE;  // stay installed
}

void install_on_main(App& app) {
  auto main = app.window("main");
  auto* native = main ? static_cast<GtkWidget*>(main->native_window()) : nullptr;
  guint signal = gdk_display_get_default() ? g_signal_lookup("button-release-event", GTK_TYPE_WIDGET) : 0;
  if (!signal) {
    std::fprintf(stderr, "[history_nav] NSEvent monitor could not be installed\n");
    return;
  }
  auto* watch = new Watch{&app, native};
  g_signal_add_emission_hook(signal, 0, on_release, watch, [](gpointer d) { delete static_cast<Watch*>(d); });
}

}  // namespace

std::optional<std::string_view> direction_for_button(unsigned button) {
  if (button == kBackButton) return "back";
  if (button == kForwardButton) return "forward";
  return std::nullopt;
}

void on_button_release(App& app, bool main_resolved, bool in_main, unsigned button) {
  if (main_resolved && !in_main) return;
  auto direction = direction_for_button(button);
  if (!direction) return;
  (void)app.emit_to("main", kNavEvent, qova::shell::Json(std::string(*direction)));
}

void install(App& app) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  auto posted = app.run_on_main([&app] { install_on_main(app); });
  if (!posted) {
    installed = false;
    std::fprintf(stderr, "[history_nav] run_on_main_thread failed: %s\n", posted.error().message.c_str());
  }
}

}  // namespace qova_desktop_app_lib::history_nav
