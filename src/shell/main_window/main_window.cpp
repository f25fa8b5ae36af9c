/*
 * Brings the main window to the front and fits it to its monitor. Focusing goes through the
 * window's own requests first, then a separate activation that talks to GDK directly. Sizing finds
 * a monitor, lets plan_display_frame() compute the frame without touching any window, and applies
 * the result.
 */
#include "src/shell/main_window/main_window.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/base/log.h"

namespace qova_desktop_app_lib::main_window {
namespace {

using qova::shell::App;
using qova::shell::Monitor;

void focus_on_main(App& app) {
  auto w = app.window("main");
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
  // Activation comes after show(), since it needs the realized GDK window. The closure keeps only
  // a reference, so the App must outlive it.
  auto posted = app.run_on_main([&app] { activate_app_macos(app); });
  if (!posted)
    std::fprintf(stderr, "[focus] activate_app_macos: run_on_main_thread failed: %s\n", posted.error().message.c_str());
}

// The primary monitor, for a window whose own monitor is unknown.
std::optional<Monitor> primary_monitor(App& app, qova::shell::Window& window) {
  if (window.native_window()) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // With a native window, a missing GDK primary is final; the App's list serves only windows
    // without one.
    if (!m) return std::nullopt;
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    // Only the work area and scale are filled in, which is enough for plan_display_frame(): it
    // reads nothing but the work area.
    Monitor out;
    out.work_position = {work.x, work.y};
    out.work_size = {work.width, work.height};
    out.scale_factor = gdk_monitor_get_scale_factor(m);
    return out;
  }
  auto all = app.monitors();
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace

void focus_main_window(App& app) {
  if (app.on_main_thread()) {
    focus_on_main(app);
    return;
  }
  auto posted = app.run_on_main([&app] { focus_on_main(app); });
  if (!posted) std::fprintf(stderr, "[focus] run_on_main_thread failed: %s\n", posted.error().message.c_str());
}

void activate_app_macos(App& app) {
  auto w = app.window("main");
  if (!w) return;
  auto* gtk_window = static_cast<GtkWindow*>(w->native_window());
  if (!gtk_window) return;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  // A GTK window that is not yet realized has no GDK window to raise.
  if (!gdk_window) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(gdk_window)) {
    guint32 now = gdk_x11_get_server_time(gdk_window);
    gdk_window_raise(gdk_window);
    gdk_window_focus(gdk_window, now);
    return;
  }
#endif
  gtk_window_present_with_time(gtk_window, GDK_CURRENT_TIME);
}

std::optional<Frame> plan_display_frame(const Monitor& monitor) {
  const int work_w = monitor.work_size.width;
  const int work_h = monitor.work_size.height;
  if (work_w <= 0 || work_h <= 0) return std::nullopt;
  // A work area of 2560 x 1440 gives 2100 x 1400, and 1280 x 720 gives 1280 x 720. The last min
  // keeps the window inside a work area smaller than the default.
  auto fit = [](int def, int work, int bound) { return std::min(std::min(std::max(def, work), bound), work); };
  qova::shell::Size target{fit(kDefaultSize.width, work_w, kMaxSize.width),
                           fit(kDefaultSize.height, work_h, kMaxSize.height)};
  if (target == kDefaultSize) return std::nullopt;
  auto offset = [](int work, int size) {
    return static_cast<int>(std::lround(std::max(0.0, static_cast<double>(work - size) * kCentring)));
  };
  // The work area's origin is added so panels and monitors to the left or above are respected:
  // 2100 x 1400 in 2560 x 1440 lies 230 right of and 20 below that origin.
  return Frame{target,
               {monitor.work_position.x + offset(work_w, target.width),
                monitor.work_position.y + offset(work_h, target.height)}};
}

void size_main_window_to_display(App& app, qova::shell::Window& window) {
  std::optional<Monitor> monitor;
  if (auto current = window.current_monitor()) monitor = *current;
  if (!monitor) monitor = primary_monitor(app, window);
  if (!monitor) return;
  auto frame = plan_display_frame(*monitor);
  if (!frame) return;
  (void)window.set_size(frame->size);
  (void)window.set_position(frame->position);
}

}  // namespace qova_desktop_app_lib::main_window
