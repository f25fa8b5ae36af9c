#pragma once
// The run-event callback, the page-load and window-event hooks, and the
// new-window handler of the main webview.
#include <string>
#include <string_view>

#include "platform/shell/app.h"

namespace qova_desktop_app_lib::hooks {

// Emitted to the main window when a link could not be opened or was refused.
inline constexpr std::string_view kExternalLinkFailedEvent = "external-link-failed";

void on_run_event(qova::shell::App& app, qova::shell::RunEvent event);
void on_page_load(qova::shell::App& app, const std::string& label, qova::shell::PageLoad event, const std::string& url);
void on_window_event(qova::shell::App& app, const std::string& label, qova::shell::WindowEvent& event);
// New-window requests (and navigations away from the app origin): an
// external link (tel, http, https, mailto) goes to the system opener; any
// other is refused. A refusal or a failing opener emits
// "external-link-failed" to `main`. No window is ever created.
void on_new_window(qova::shell::App& app, const std::string& url);

// Whether `url`'s scheme is exactly tel, http, https or mailto.
bool is_external_link(std::string_view url);

}  // namespace qova_desktop_app_lib::hooks
