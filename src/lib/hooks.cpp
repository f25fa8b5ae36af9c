#include "src/lib/hooks.h"

#include "platform/base/log.h"
#include "src/lib/services.h"

namespace qova_desktop_app_lib::hooks {
namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::lib";

std::string_view scheme_of(std::string_view url) {
  auto c = url.find(':');
  return c == std::string_view::npos ? std::string_view{} : url.substr(0, c);
}
}  // namespace

void on_run_event(qova::shell::App& app, qova::shell::RunEvent event) {
  switch (event) {
    case qova::shell::RunEvent::ExitRequested:
    case qova::shell::RunEvent::Exit: services::stop_browser_bridge(); return;
    case qova::shell::RunEvent::Reopen: services::focus_main_window(app); return;
  }
}

void on_page_load(qova::shell::App& app, const std::string& label, qova::shell::PageLoad event, const std::string&) {
  if (event == qova::shell::PageLoad::Started) services::cancel_file_work_for_webview(app, label);
}

void on_window_event(qova::shell::App& app, const std::string& label, qova::shell::WindowEvent& event) {
  if (event.kind == qova::shell::WindowEventKind::Destroyed) services::cancel_file_work_for_webview(app, label);
}

bool is_external_link(std::string_view url) {
  auto s = scheme_of(url);
  return s == "tel" || s == "http" || s == "https" || s == "mailto";
}

void on_new_window(qova::shell::App& app, const std::string& url) {
  auto scheme = scheme_of(url);
  if (is_external_link(url)) {
    auto opened = app.open_external(url);
    if (opened) return;
    qova::log::warn(kLog, "new window: opening a {} link failed: {}", scheme, opened.error().message);
  } else {
    qova::log::warn(kLog, "new window: refused a {} link", scheme);
  }
  (void)app.emit_to("main", kExternalLinkFailedEvent, nullptr);
}

}  // namespace qova_desktop_app_lib::hooks
