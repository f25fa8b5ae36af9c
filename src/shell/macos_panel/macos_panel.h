#pragma once
// Floating panels (launcher bar, recorder pill, meeting prompt, reminder
// cards): kept above other windows, on every workspace, out of the
// taskbar and pager, as utility windows.
#include <memory>
#include <string>

#include "platform/shell/app.h"

namespace qova_desktop_app_lib::macos_panel {

// Makes `window` float. `tag` names the caller in diagnostics (launcher,
// recorder, meeting, reminders) and `what` the window (bar, pill, prompt,
// card). The work is posted to the main thread; failures are reported as
// one "[<tag>] macos_panel: " line on standard error and never reach the
// caller.
void apply(qova::shell::App& app, std::shared_ptr<qova::shell::Window> window, std::string tag, std::string what);

}  // namespace qova_desktop_app_lib::macos_panel
