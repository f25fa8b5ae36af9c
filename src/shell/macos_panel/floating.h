#pragma once
// What the small floating windows (meeting prompt, recorder pill,
// reminder cards) share: their window settings, their place on the primary
// display and the encoding of the values in their page addresses.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace qova_desktop_app_lib::macos_panel {

// Created hidden, without decorations, not resizable, transparent, always
// on top, at `size` logical points; `focused` decides whether the window
// takes focus when it is shown. The window keeps that size whatever size
// its page lays out to; set_size() changes it.
qova::shell::WindowConfig floating_window(std::string label, std::string url, qova::shell::Size size, bool focused);

// The width and height of the primary display in logical points; 1440 x 900
// when there is none.
struct DisplayPoints {
  double width = 1440;
  double height = 900;
};
DisplayPoints display_points(const std::optional<qova::shell::Monitor>& primary);

// Navigates `window` to `address` resolved against the URL it shows now
// (same origin, new path and query); does nothing when either cannot be
// read or resolved, and ignores a failed navigation.
void retarget(qova::shell::Window& window, const std::string& address);

// An open window asked to show its new page: retarget(), then show and
// focus it, ignoring failures.
void bring_back(qova::shell::Window& window, const std::string& address);

// Creates the window from `config`, moves it to `at` (logical points) and
// makes it float with apply(tag, what). A window that cannot be moved is
// asked to close again and the move's error is the result. `on_created`
// runs as soon as the window exists.
qova::base::Result<std::shared_ptr<qova::shell::Window>> create_floating(
    qova::shell::App& app, const qova::shell::WindowConfig& config, qova::shell::Position at, const std::string& tag,
    const std::string& what, const std::function<void()>& on_created = {});

// Posts a close request for the window `label` to the event loop when it
// exists; fails only when the request cannot be posted.
qova::base::Result<void> post_close(qova::shell::App& app, std::string_view label);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".
std::string encode_value(const std::optional<std::string>& value);

}  // namespace qova_desktop_app_lib::macos_panel
