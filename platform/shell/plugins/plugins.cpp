// The plugins' installation in start-up order, the global shortcuts (which
// have no page commands) and the updater's settings from the build
// settings. Each plugin with page commands has its own file.
#include "platform/shell/plugins/plugins.h"

#include <cstdio>

#include "platform/shell/plugins/resources.h"

namespace qova::shell::plugins {

// -------------------------------------------------------- global shortcuts

void install_global_shortcut_plugin(App& app, ShortcutHandler handler, const std::string& display) {
  auto s = shortcuts::GlobalShortcuts::connect(display);
  if (!s) {
    std::fprintf(stderr, "[global-shortcut] %s\n", s.error().message.c_str());
    return;
  }
  std::shared_ptr<shortcuts::GlobalShortcuts> shared(std::move(*s));
  // The event thread reaches the App through its gate: a key pressed after
  // quit is delivered to nothing.
  shared->set_handler([gate = app.gate(), handler](const shortcuts::Hotkey& hotkey, shortcuts::KeyState state) {
    if (!handler) return;
    gate->with([&](App& live) {
      // On the main thread, while the loop runs, the App is whole.
      auto posted = live.run_on_main([ap = &live, handler, hotkey, state] { handler(*ap, hotkey, state); });
      (void)posted;  // the run loop has ended: nothing to deliver to
    });
  });
  app.manage<shortcuts::GlobalShortcuts>(shared);
}

// ---------------------------------------------------------------- all

updater::Config default_updater_config(const net::Endpoints& endpoints, std::string current_version) {
  updater::Config c;
  // Without a release host the endpoint stays empty: "https://" + "" + path
  // would otherwise read the path's first segment as a host name.
  c.endpoints = {endpoints.release_host.empty() ? std::string() : endpoints.updater_url()};
  c.public_key = endpoints.updater_public_key;
  c.current_version = std::move(current_version);
  c.http.user_agent = "qova-desktop/" + c.current_version;
  if (auto bundle = updater::running_bundle()) c.install_dir = *bundle;
  return c;
}

void install_all(App& app, AllPlugins options) {
  install_resources(app);
  if (options.notifications) install_notification_plugin(app);
  install_opener_plugin(app);
  install_updater_plugin(app, std::move(options.updater));
  install_process_plugin(app, std::move(options.restart_arguments));
  install_fs_plugin(app);
  install_dialog_plugin(app);
  install_autostart_plugin(app, std::move(options.autostart));
  install_clipboard_plugin(app);
  install_global_shortcut_plugin(app, std::move(options.shortcut_handler));
  install_window_extras(app);
}

}  // namespace qova::shell::plugins
