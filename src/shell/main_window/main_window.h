#pragma once
// Services of the main window that several modules share: bringing it to
// the front and fitting it to its display at start-up.
#include <optional>

#include "platform/shell/app.h"

namespace qova_desktop_app_lib::main_window {

// Logical pixels.
inline constexpr qova::shell::Size kDefaultSize{1460, 800};
inline constexpr qova::shell::Size kMaxSize{2100, 1400};
inline constexpr double kCentring = 0.5;

// Brings the main window forward: unminimise, show and focus (each failure
// ignored, the next still sent), then activates the application on the
// main thread. Nothing without a main window. Any thread: off the main
// thread the window requests are posted there.
void focus_main_window(qova::shell::App& app);

// Makes this application the active one, ignoring other applications: the
// main window is raised and given the input focus with a current server
// timestamp, so focus-stealing prevention does not hold it back. Main
// thread only.
void activate_app_macos(qova::shell::App& app);

struct Frame {
  qova::shell::Size size;
  qova::shell::Position position;
  bool operator==(const Frame&) const = default;
};

// Where the main window goes on a monitor: the smaller of the work area and
// 2100 x 1400, centred in the work area. Nothing when the work area is
// empty or the result is exactly the configured 1460 x 800 (the window is
// then left as it is). The shell's monitors are already in logical
// pixels, so the work area is used as it is.
std::optional<Frame> plan_display_frame(const qova::shell::Monitor& monitor);

// Sizes `window` to the work area of the monitor it is on, else of the
// primary monitor; without either it stays as it is. Main thread.
void size_main_window_to_display(qova::shell::App& app, qova::shell::Window& window);

}  // namespace qova_desktop_app_lib::main_window
