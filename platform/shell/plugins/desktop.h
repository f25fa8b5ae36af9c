#pragma once
// Desktop queries for native windows: GDK for the primary monitor, X11 for
// the input focus and the frontmost application. Main thread.
#include <optional>
#include <string>

#include "platform/shell/app.h"

namespace qova::shell::plugins::desktop {

// GDK's primary monitor in logical pixels; without a GDK display (the
// headless shell) the App's first monitor; nothing when there is none.
std::optional<Monitor> primary_monitor(App& app);

// Whether the X input focus is on `window` or inside it (GTK gives focus
// to a child of the toplevel). Nothing when it cannot be told: no X
// window behind it (the headless shell) or not an X display.
std::optional<bool> holds_input_focus(Window& window);

// The window named by the root's _NET_ACTIVE_WINDOW: its WM_CLASS class
// name, else the name of the process given by _NET_WM_PID.
std::optional<std::string> frontmost_app_name_x11();

}  // namespace qova::shell::plugins::desktop
