#include "src/shell/macos_panel/macos_panel.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace qova_desktop_app_lib::macos_panel {

void apply(qova::shell::App& app, std::shared_ptr<qova::shell::Window> window, std::string tag, std::string what) {
  auto posted = app.run_on_main([window, tag, what] {
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    if (!native) {
      std::fprintf(stderr, "[%s] macos_panel: ns_window() unavailable; %s will not float\n", tag.c_str(), what.c_str());
      return;
    }
    // The window manager reads the type when the window is mapped; for a
    // window already shown GDK updates the property, which most managers
    // follow.
    gtk_window_set_type_hint(native, GDK_WINDOW_TYPE_HINT_UTILITY);
    (void)window->set_always_on_top(true);
    (void)window->set_visible_on_all_workspaces(true);
    (void)window->set_skip_taskbar(true);
  });
  if (!posted)
    std::fprintf(stderr, "[%s] macos_panel: run_on_main_thread failed: %s\n", tag.c_str(),
                 posted.error().message.c_str());
}

}  // namespace qova_desktop_app_lib::macos_panel
