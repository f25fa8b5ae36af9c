#pragma once
// A headless application wired like the real one: the program's
// dispatcher over a command table, the window plugin and the capability
// tables of the shipped configuration.
#include <functional>
#include <memory>
#include <vector>

#include "platform/shell/headless/headless_app.h"
#include "platform/shell/window_plugin.h"
#include "src/browser_bridge/browser/bridge.h"
#include "src/commands/module.h"
#include "src/lib/command_table.h"
#include "src/lib/config.h"
#include "src/lib/dispatcher.h"
#include "src/lib/hooks.h"
#include "src/meetings/meeting/meeting.h"

namespace qova_desktop_app_lib::testing {

// Stand-ins that leave out the meeting watcher and the sweep of leftover
// browsers: threads that would outlive a test's App.
inline commands::SetupContext::StandIns quiet_stand_ins() {
  commands::SetupContext::StandIns s;
  commands::add_stand_in(s, std::make_shared<meeting::WatcherStart>());
  commands::add_stand_in(s, std::make_shared<browser::LeftoverSweep>());
  return s;
}

struct Harness {
  std::shared_ptr<commands::Table> table = build_command_table();
  std::shared_ptr<commands::StateRegistry> states = std::make_shared<commands::StateRegistry>();
  std::unique_ptr<qova::shell::headless::HeadlessApp> app;

  // `extra` adds rows before the app is built; `plugins` are installed
  // after the window plugin.
  explicit Harness(const std::function<void(commands::Table&)>& extra = {},
                   std::vector<std::function<void(qova::shell::App&)>> plugins = {}) {
    if (extra) extra(*table);
    qova::shell::Builder b;
    b.identifier = std::string(kIdentifier);
    b.version = std::string(kVersion);
    b.capabilities = default_capabilities("", "");
    b.plugins.push_back([](qova::shell::App& a) { qova::shell::install_window_plugin(a); });
    for (auto& p : plugins) b.plugins.push_back(std::move(p));
    hooks::install(b, states);
    install_dispatcher(b, std::make_shared<CommandDispatcher>(table, states));
    app = std::make_unique<qova::shell::headless::HeadlessApp>(std::move(b));
    states->manage<qova::shell::App>(std::shared_ptr<qova::shell::App>(app.get(), [](qova::shell::App*) {}));
    (void)app->start();
  }

  // Calls and waits for the answer (posts run on this thread).
  std::shared_ptr<qova::shell::headless::PageAnswer> call(std::string_view label, std::string command,
                                                          commands::Json args = commands::Json::object()) {
    auto a = app->invoke(label, std::move(command), std::move(args));
    app->run_until([&] { return a->done; });
    return a;
  }
};

}  // namespace qova_desktop_app_lib::testing
