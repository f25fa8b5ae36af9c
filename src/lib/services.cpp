#include "src/lib/services.h"

#include "src/browser_bridge/browser/bridge.h"
#include "src/commands/commands.h"
#include "src/files/commands.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib::services {

void focus_main_window(qova::shell::App& app) { main_window::focus_main_window(app); }

void cancel_file_work_for_webview(qova::shell::App& app, std::string_view label) {
  // The setup hook registers the file state in the same registry the
  // command bodies read; before it has, there is nothing to cancel.
  auto* states = app.state<commands::StateRegistry>();
  if (!states) return;
  files::cancel_file_work_for_webview(*states, label);
  // The spill sessions of the main webview join here when memory_spill lands.
}

void stop_browser_bridge() { browser::stop_bridge(); }

}  // namespace qova_desktop_app_lib::services
