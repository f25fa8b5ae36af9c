/*
 * Connects the shell's events to the module list and decides what becomes of links that ask for a
 * new window. The closures that install() leaves in the builder share ownership of the state
 * registry but hold the modules only as a view. Each event goes out in list order, past modules
 * with no hook for it. On Exit the run-event hooks run first and the stops next, while the gate is
 * still open.
 */
#include "src/lib/hooks.h"

#include "platform/base/log.h"
#include "src/lib/modules.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib::hooks {
namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::lib";

// The result is a view into `url` and must not outlive it. Case is kept: "tel:123" gives "tel",
// and a url without a colon gives an empty view, which is_external_link() turns down.
std::string_view scheme_of(std::string_view url) {
  auto c = url.find(':');
  return c == std::string_view::npos ? std::string_view{} : url.substr(0, c);
}
}  // namespace

void install(qova::shell::Builder& builder, std::shared_ptr<const commands::StateRegistry> states,
             std::span<const commands::Module> modules) {
  // The hooks hold the registry, which views the state map; neither holds
  // the App, so the state goes with it.
  builder.page_load_hooks.push_back([states, modules](qova::shell::App& app, const std::string& label,
                                                      qova::shell::PageLoad event, const std::string&) {
    for (const auto& module : modules)
      if (module.on_page_load) module.on_page_load(app, *states, label, event);
  });
  builder.window_event_hooks.push_back(
      [states, modules](qova::shell::App& app, const std::string& label, qova::shell::WindowEvent& event) {
        if (event.kind != qova::shell::WindowEventKind::Destroyed) return;
        for (const auto& module : modules)
          if (module.on_webview_gone) module.on_webview_gone(app, *states, label);
      });
  // Assigned, not appended like the two hooks above, so a later assignment would replace the whole
  // quit sequence.
  builder.run_event = [states, modules](qova::shell::App& app, qova::shell::RunEvent event) {
    on_run_event(app, event, modules);
    if (event != qova::shell::RunEvent::Exit) return;
    stop_modules(app, *states, modules);
    app.gate()->close();  // what a late thread still runs reaches nothing
  };
  builder.new_window = on_new_window;  // every window, not only the main one
}

void install(qova::shell::Builder& builder, std::shared_ptr<const commands::StateRegistry> states) {
  // modules() views a function-local static list, so the span kept in the closures stays valid
  // after this returns.
  install(builder, std::move(states), modules());
}

void on_run_event(qova::shell::App& app, qova::shell::RunEvent event, std::span<const commands::Module> modules) {
  for (const auto& module : modules)
    if (module.on_run_event) module.on_run_event(app, event);
  if (event == qova::shell::RunEvent::Reopen) main_window::focus_main_window(app);
}

void stop_modules(qova::shell::App& app, const commands::StateRegistry& states,
                  std::span<const commands::Module> modules) {
  // For example, sleep_watch is listed after meeting, so its stop step, if it has one, runs before
  // meeting's.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (it->stop) it->stop(app, states);
}

bool is_external_link(std::string_view url) {
  auto s = scheme_of(url);
  return s == "tel" || s == "http" || s == "https" || s == "mailto";
}

void on_new_window(qova::shell::App& app, const std::string& url) {
  auto scheme = scheme_of(url);
  if (is_external_link(url)) {
    auto opened = app.open_external(url);
    // Success ends here; a failed open and a refusal both go on to the event below.
    if (opened) return;
    qova::log::warn(kLog, "new window: opening a {} link failed: {}", scheme, opened.error().message);
  } else {
    qova::log::warn(kLog, "new window: refused a {} link", scheme);
  }
  (void)app.emit_to("main", kExternalLinkFailedEvent, nullptr);
}

}  // namespace qova_desktop_app_lib::hooks
