/*
 * Starts an app on the headless backend with one plugin installer and plays the part of its pages.
 * The constructor makes the folders, fills the builder, starts the app and then opens four
 * labelled windows. After that, call and call_raw send a command from a chosen window and run the
 * app's loop until the answer is done.
 */
#pragma once
// A headless app with the plugins installed and the capability rows and
// scopes the plugins are gated by (the shipped configuration's own).
#include <functional>
#include <memory>

#include "platform/shell/headless/headless_app.h"
#include "platform/shell/plugins/plugins.h"
#include "shell_plugins/support.h"
#include "src/lib/config.h"

namespace qova_plugin_tests {

using qova::shell::Json;

struct PluginHarness {
  // Declared first: the paths below are built from it, and it is destroyed last, after the app.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path cache = dir / "cache/com.tessiro.desktop";
  fs::path recordings = cache / "recordings";
  std::unique_ptr<qova::shell::headless::HeadlessApp> app;

  explicit PluginHarness(std::function<void(qova::shell::App&)> install) {
    fs::create_directories(home);
    fs::create_directories(recordings);
    qova::shell::Builder b;
    b.identifier = "com.tessiro.desktop";
    b.version = "0.88.17";
    b.capabilities = qova_desktop_app_lib::default_capabilities(home.string(), cache.string());
    b.plugins.push_back(std::move(install));
    app = std::make_unique<qova::shell::headless::HeadlessApp>(std::move(b));
    (void)app->start();
    for (const char* l : {"main", "recorder-pill", "launcher", "reminder-1"}) {
      qova::shell::WindowConfig w;
      w.label = l;
      (void)app->create_window(w);
    }
  }

  std::shared_ptr<qova::shell::headless::PageAnswer> call(std::string_view label, std::string command,
                                                          Json args = Json::object()) {
    auto a = app->invoke(label, std::move(command), std::move(args));
    // After 20 seconds the answer is returned as it stands, so a test must check its ok or error
    // and not assume it is done.
    app->run_until([&] { return a->done; }, std::chrono::seconds(20));
    return a;
  }
  std::shared_ptr<qova::shell::headless::PageAnswer> call_raw(std::string_view label, std::string command,
                                                              qova::shell::RawBody body) {
    auto a = app->invoke_raw(label, std::move(command), std::move(body));
    app->run_until([&] { return a->done; }, std::chrono::seconds(20));
    return a;
  }
};

}  // namespace qova_plugin_tests
