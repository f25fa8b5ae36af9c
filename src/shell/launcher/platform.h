#pragma once
// The launcher's desktop queries: GDK for the primary monitor, X11 for the
// frontmost application. Main thread.
#include <optional>

#include "platform/shell/app.h"

namespace qova_desktop_app_lib::launcher::platform {

// GDK's primary monitor in logical pixels; without a GDK display (the
// headless shell) the App's first monitor; nothing when there is none.
std::optional<qova::shell::Monitor> primary_monitor(qova::shell::App& app);

// Whether the X input focus is on `window` or inside it (GTK gives focus
// to a child of the toplevel). Nothing when it cannot be told: no X
// window behind it (the headless shell) or not an X display.
std::optional<bool> holds_input_focus(qova::shell::Window& window);

}  // namespace qova_desktop_app_lib::launcher::platform
