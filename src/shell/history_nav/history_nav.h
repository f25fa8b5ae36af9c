#pragma once
// Mouse back and forward buttons as navigation events for the web client:
// releasing X11 button 8 over the main window emits "history-nav" with
// "back" to `main`, button 9 with "forward". The events are watched, never
// consumed: the button still reaches the page.
#include <optional>
#include <string_view>

#include "platform/shell/app.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::history_nav {

inline constexpr unsigned kBackButton = 8;
inline constexpr unsigned kForwardButton = 9;
// Emitted to the main window with "back" or "forward".
inline constexpr std::string_view kNavEvent = "history-nav";

// "back", "forward" or nothing for an X11 button number.
std::optional<std::string_view> direction_for_button(unsigned button);

// What a watched button release does. `main_resolved`: the main window's
// native window was found at installation; `in_main`: the event belongs to
// it. Releases in other windows are ignored once main is known.
void on_button_release(qova::shell::App& app, bool main_resolved, bool in_main, unsigned button);

// Installs the watcher once per process, on the main thread (posted from
// any thread). Without a main native window it watches every window of
// the application.
void install(qova::shell::App& app);

// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::history_nav
