#pragma once
// A GDK monitor as the shell's Monitor, for the GTK backend and for the
// plugins that ask GDK themselves. Header only, so that a plugin takes it
// without linking the GTK backend. Main thread.
#include <gdk/gdk.h>

#include "platform/shell/app.h"

namespace qova::shell::gtk {

// Its model as the name, its geometry and work area in logical pixels.
inline Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  GdkRectangle g{}, w{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.position = {g.x, g.y};
  out.size = {g.width, g.height};
  out.work_position = {w.x, w.y};
  out.work_size = {w.width, w.height};
  out.scale_factor = gdk_monitor_get_scale_factor(m);
  return out;
}

}  // namespace qova::shell::gtk
