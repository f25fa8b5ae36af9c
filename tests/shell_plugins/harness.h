#pragma once
// A headless app with the plugins installed and the capability rows and
// scopes the plugins are gated by (as the shipped configuration has them).
#include <functional>
#include <memory>

#include "platform/shell/headless/headless_app.h"
#include "platform/shell/plugins/plugins.h"
#include "shell_plugins/support.h"

namespace qova_plugin_tests {

using qova::shell::Json;

inline qova::shell::Capabilities plugin_capabilities(const std::string& home, const std::string& cache) {
  using qova::shell::Capability;
  using qova::shell::ScopeKind;
  using qova::shell::ScopeRule;
  qova::shell::Capabilities caps;
  const std::vector<std::string> every{"*"};
  caps.add(Capability{every, {}, {"resources:close", "window:title", "window:is_*", "window:available_monitors"}});
  caps.add(Capability{{"main"},
                      {},
                      {"clipboard:write_text",
                       "dialog:message",
                       "dialog:open",
                       "dialog:save",
                       "fs:fstat",
                       "fs:read",
                       "fs:read_dir",
                       "fs:read_file",
                       "fs:read_text_file",
                       "fs:remove",
                       "fs:rename",
                       "fs:seek",
                       "fs:stat",
                       "notification:*",
                       "opener:open_path",
                       "window:set_min_size",
                       "process:exit",
                       "updater:check",
                       "updater:download",
                       "updater:install",
                       "updater:download_and_install"}});
  caps.add(Capability{
      {"main", "recorder-pill"}, {}, {"fs:mkdir", "fs:open", "fs:write", "fs:write_file", "fs:write_text_file"}});
  caps.add(Capability{{"main", "reminder-*"}, {}, {"opener:open_url", "opener:reveal_item_in_dir"}});
  caps.add_scope(ScopeRule{"opener:url", ScopeKind::Url, {"main", "reminder-*"}, {}, {"x-apple.systempreferences:*"}});
  caps.add_scope(ScopeRule{"opener:url", ScopeKind::Url, every, {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
  caps.add_scope(ScopeRule{"opener:path", ScopeKind::Path, {"main"}, {}, {"$HOME", "$HOME/**"}});
  caps.add_scope(ScopeRule{"fs",
                           ScopeKind::Path,
                           {"main", "recorder-pill"},
                           {},
                           {"$APPCACHE/recordings", "$APPCACHE/recordings/*", "$APPCACHE/recordings/**"}});
  caps.set_path_variable("$HOME", home);
  caps.set_path_variable("$APPCACHE", cache);
  return caps;
}

struct PluginHarness {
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
    b.capabilities = plugin_capabilities(home.string(), cache.string());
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
