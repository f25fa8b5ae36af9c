#include "src/lib/services.h"

namespace qova_desktop_app_lib::services {

void focus_main_window(qova::shell::App& app) {
  // filled in when main_window lands (main window services); until then the
  // plain form: unminimise, show and focus the window labelled "main".
  auto w = app.window("main");
  if (!w) return;
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
}

void cancel_file_work_for_webview(qova::shell::App& app, std::string_view label) {
  (void)app;
  (void)label;
  // filled in when files lands (and memory_spill for the main webview)
}

void stop_browser_bridge() {
  // filled in when browser lands
}

}  // namespace qova_desktop_app_lib::services
