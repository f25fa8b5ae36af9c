#pragma once
// The named services that the shell's hooks call into. Each is owned by
// the module named beside it; until that module lands its call site stays
// here, empty.
#include <string_view>

#include "platform/shell/app.h"

namespace qova_desktop_app_lib::services {

// Brings the main window forward: unminimise, show, focus (main window services).
void focus_main_window(qova::shell::App& app);
// Cancels the file exports begun by `label` and, for "main", every folder
// watch and the spill sessions (agent file access). Never blocks.
void cancel_file_work_for_webview(qova::shell::App& app, std::string_view label);
// Stops the browser bridge and sweeps leftover processes; blocks until done
// (browser automation bridge).
void stop_browser_bridge();

}  // namespace qova_desktop_app_lib::services
