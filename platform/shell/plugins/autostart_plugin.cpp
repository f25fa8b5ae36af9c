// Launch at login's page commands: enable, disable and is_enabled.
#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/plugins.h"

namespace qova::shell::plugins {
namespace {

using autostart::LaunchAtLogin;
using base::Result;

// A failure from the service returns early and becomes the command's error answer; success has no
// value to give, so the page gets null.
Answer enable(PluginCall&, LaunchAtLogin& l) {
  QOVA_TRY(l.enable());
  return Json(nullptr);
}

Answer disable(PluginCall&, LaunchAtLogin& l) {
  QOVA_TRY(l.disable());
  return Json(nullptr);
}

Answer is_enabled(PluginCall&, LaunchAtLogin& l) {
  auto on = QOVA_TRY(l.is_enabled());
  return Json(on);
}

// On the main lane each body finishes its file work before the handler returns, so these commands
// do not overlap one another.
constexpr PluginRow<LaunchAtLogin> kRows[] = {
    {.name = "enable", .lane = Lane::Main, .body = enable},
    {.name = "disable", .lane = Lane::Main, .body = disable},
    {.name = "is_enabled", .lane = Lane::Main, .body = is_enabled},
};

}  // namespace

void install_autostart_plugin(App& app, autostart::Options options) {
  // One instance serves both the app's managed state and the three handlers, so the pointer is
  // copied first and moved only in the last call.
  auto l = std::make_shared<autostart::LaunchAtLogin>(std::move(options));
  app.manage<autostart::LaunchAtLogin>(l);
  register_rows(app, "autostart", std::move(l), kRows);
}

}  // namespace qova::shell::plugins
