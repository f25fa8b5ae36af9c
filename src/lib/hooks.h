#pragma once
// The run-event callback, the page-load and window-event hooks, and the
// new-window handler of the main webview.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/app.h"
#include "platform/shell/builder.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::hooks {

// Emitted to the main window when a link could not be opened or was refused.
inline constexpr std::string_view kExternalLinkFailedEvent = "external-link-failed";

// Installs the hooks below in `builder`: page loads and destroyed webviews
// go to each of `modules` with `states` (the registry command bodies see),
// run events to the modules and then the shell. `modules` must outlive the
// App built from `builder`.
void install(qova::shell::Builder& builder, std::shared_ptr<const commands::StateRegistry> states,
             std::span<const commands::Module> modules);
// install() with the application's module list.
void install(qova::shell::Builder& builder, std::shared_ptr<const commands::StateRegistry> states);

// The order of the quit: when the run loop ends (RunEvent::Exit, whatever
// ended it: the tray's Quit, a signal, the process plugin's exit or
// restart), each module's run-event hook runs, then each module's quit
// step (Module::stop) in the reverse order of `modules`, so that a module
// stops before those it was started after; then the App's gate is closed
// (qova::shell::AppGate), so a callback a late thread runs reaches nothing.
// The managed states go after that, with the App's state map, in the reverse order of their
// registration (qova::shell::StateMap).
void stop_modules(qova::shell::App& app, const commands::StateRegistry& states,
                  std::span<const commands::Module> modules);

// A Reopen brings the main window forward.
void on_run_event(qova::shell::App& app, qova::shell::RunEvent event, std::span<const commands::Module> modules);
// New-window requests (and navigations away from the app origin): an
// external link (tel, http, https, mailto) goes to the system opener; any
// other is refused. A refusal or a failing opener emits
// "external-link-failed" to `main`. No window is ever created.
void on_new_window(qova::shell::App& app, const std::string& url);

// Whether `url`'s scheme is exactly tel, http, https or mailto.
bool is_external_link(std::string_view url);

}  // namespace qova_desktop_app_lib::hooks
