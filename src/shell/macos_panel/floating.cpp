/*
 * Builds, places and re-addresses the small floating windows. create_floating() takes a config
 * such as floating_window() returns, creates the window, moves it and then has apply() float it.
 * An existing window is reused through bring_back(), which navigates before showing.
 */
#include "src/shell/macos_panel/floating.h"

#include "platform/net/url.h"
#include "src/shell/macos_panel/macos_panel.h"

namespace qova_desktop_app_lib::macos_panel {

qova::shell::WindowConfig floating_window(std::string label, std::string url, qova::shell::Size size, bool focused) {
  qova::shell::WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = "Qova";
  c.size = size;
  // Equal minimum and maximum pin the window to this size.
  c.min_size = size;
  c.max_size = size;
  c.resizable = false;
  c.maximizable = false;
  c.minimizable = false;
  c.decorations = false;
  c.transparent = true;
  c.always_on_top = true;
  c.visible = false;
  c.focus = focused;
  c.drag_drop = false;
  return c;
}

DisplayPoints display_points(const std::optional<qova::shell::Monitor>& primary) {
  // One bad dimension discards both: 0 x 1080 gives 1440 x 900.
  if (!primary || primary->size.width <= 0 || primary->size.height <= 0) return {};
  return {static_cast<double>(primary->size.width), static_cast<double>(primary->size.height)};
}

void retarget(qova::shell::Window& window, const std::string& address) {
  auto current = window.url();
  if (!current) return;
  auto base = qova::net::parse_url(*current);
  if (!base) return;
  auto next = qova::net::resolve_url(*base, address);
  if (!next) return;
  (void)window.navigate(next->to_string());
}

void bring_back(qova::shell::Window& window, const std::string& address) {
  retarget(window, address);
  (void)window.show();
  (void)window.set_focus();
}

qova::base::Result<std::shared_ptr<qova::shell::Window>> create_floating(
    qova::shell::App& app, const qova::shell::WindowConfig& config, qova::shell::Position at, const std::string& tag,
    const std::string& what, const std::function<void()>& on_created) {
  auto w = QOVA_TRY(app.create_window(config));
  // Runs before the move, so the caller is told of the window even when placing it fails and an
  // error is returned.
  if (on_created) on_created();
  if (auto moved = w->set_position(at); !moved) {
    (void)w->close();
    return std::unexpected(moved.error());
  }
  apply(app, w, tag, what);
  return w;
}

qova::base::Result<void> post_close(qova::shell::App& app, std::string_view label) {
  auto w = app.window(label);
  // A window that is already gone counts as closed.
  if (!w) return {};
  // The closure holds its own reference, keeping the window object alive until the posted close
  // runs.
  return app.run_on_main([w] { (void)w->close(); });
}

// An absent value and an empty one both encode to empty text.
std::string encode_value(const std::optional<std::string>& value) {
  return value ? qova::net::percent_encode_component(*value) : std::string();
}

}  // namespace qova_desktop_app_lib::macos_panel
