// The module list as start-up, the command table and the hooks walk it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/headless/headless_app.h"
#include "shell/harness.h"
#include "src/lib/command_table.h"
#include "src/lib/hooks.h"
#include "src/lib/modules.h"
#include "src/lib/setup.h"

namespace qova_desktop_app_lib {
namespace {

using qova::base::Result;
namespace fs = std::filesystem;

// What the fake modules saw, in order.
std::vector<std::string> seen;
// The registry last handed to page_load or gone, kept as an address so that a test can tell the
// very same object from a copy.
const commands::StateRegistry* seen_states = nullptr;
int data_dir_lookups = 0;
// The module whose step fails, and with which error.
std::string failing;
// SetUp leaves this as it is, since step reads it only for the module named in failing.
qova::base::Error failure("");

// Shared body of the fake set-up steps. Each run logs one line such as "a after main
// /tmp/qova-data", so a single string shows the order, whether the main window existed and which
// folder the context gave.
Result<void> step(std::string name, commands::SetupContext& c) {
  auto data = QOVA_TRY(c.data_dir());
  seen.push_back(name + (c.app().window("main") ? " after main" : " before main") + " " + data.string());
  // The line is logged before this check, so a failing step still shows in seen: with failing set
  // to "b", the list holds a and b but not c.
  if (name == failing) return std::unexpected(failure);
  return {};
}

Result<void> step_a(commands::SetupContext& c) { return step("a", c); }
Result<void> step_b(commands::SetupContext& c) { return step("b", c); }
Result<void> step_c(commands::SetupContext& c) { return step("c", c); }

// The row's answer is empty because the tests only look the command up by name and do not call it.
void rows_b(commands::Table& t) {
  t.add({"module_b_row", commands::Lane::Main, [](const commands::Call&) -> commands::Answer { return {}; }});
}

void page_load(qova::shell::App&, const commands::StateRegistry& states, std::string_view label,
               qova::shell::PageLoad event) {
  seen_states = &states;
  seen.push_back("load " + std::string(label) + (event == qova::shell::PageLoad::Started ? " started" : " finished"));
}
void gone(qova::shell::App&, const commands::StateRegistry& states, std::string_view label) {
  seen_states = &states;
  seen.push_back("gone " + std::string(label));
}
// Every event other than Reopen is logged as "exit", so an unexpected one would show up as an
// extra line.
void run_event(qova::shell::App&, qova::shell::RunEvent event) {
  seen.push_back(event == qova::shell::RunEvent::Reopen ? "reopen" : "exit");
}

// The entries set different callbacks, and "rows only" sets nothing but its name, so each walk
// over the list has to pass over callbacks that are not set.
const std::vector<commands::Module> kFakes = {
    {.name = "a", .setup = step_a},
    {.name = "b", .setup = step_b, .register_commands = rows_b, .on_page_load = page_load},
    {.name = "rows only"},
    {.name = "c", .setup = step_c, .on_webview_gone = gone, .on_run_event = run_event},
};

struct ModuleList : ::testing::Test {
  AppConfig config = default_config();
  // The log and the counters are globals shared by all tests here, so each test must start by
  // clearing them.
  void SetUp() override {
    seen.clear();
    seen_states = nullptr;
    data_dir_lookups = 0;
    failing.clear();
  }
  // The result points at this fixture's config and takes its states from h, so it is meant for a
  // run_setup on that same harness.
  SetupEnv env(testing::Harness& h) {
    SetupEnv e;
    e.config = &config;
    e.states = h.states;
    e.data_dir = [] {
      ++data_dir_lookups;
      return Result<fs::path>("/tmp/qova-data");
    };
    // A copy of the counting function, so a lookup through either member raises data_dir_lookups.
    e.local_data_dir = e.data_dir;
    e.stand_ins = testing::quiet_stand_ins();
    return e;
  }
};

TEST_F(ModuleList, StepsRunInListOrderAfterTheShellsAndTheFirstErrorStopsStartUp) {
  struct Case {
    std::string failing;
    qova::base::Error error;
    std::vector<std::string> ran;
  };
  // The log of a full run. A failing case expects the lines up to and including the failing step.
  const std::vector<std::string> all = {"a after main /tmp/qova-data", "b after main /tmp/qova-data",
                                        "c after main /tmp/qova-data"};
  const std::vector<Case> cases = {
      {"", qova::base::Error(""), all},
      {"b", qova::base::Error(kFatalCode, "no app data dir"), {all[0], all[1]}},
      {"a", qova::base::Error("the store could not be read"), {all[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // The framework calls SetUp once per test, not per case. Without this call the second case
    // would start with three old lines and a lookup count of 1.
    SetUp();
    failing = c.failing;
    failure = c.error;
    // A new harness for each case, so that no window or state is carried over from the case
    // before.
    testing::Harness h;
    auto r = run_setup(*h.app, env(h), kFakes);
    EXPECT_EQ(seen, c.ran);
    // The data folder is resolved once, when the first step asks.
    EXPECT_EQ(data_dir_lookups, 1);
    // An empty name matches no fake module, so this case must get through start-up without an
    // error.
    if (c.failing.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    // One case sets kFatalCode and the other gives only a message; both parts of the error must
    // reach the caller unchanged.
    EXPECT_EQ(r.error().code, c.error.code);
    EXPECT_EQ(r.error().message, c.error.message);
  }
}

TEST_F(ModuleList, TheTableAndTheHooksReachEachModule) {
  auto table = build_command_table(kFakes);
  ASSERT_NE(table->find("module_b_row"), nullptr);
  // With the fakes passed in, the first row is still greet, so the modules' rows do not come ahead
  // of it.
  EXPECT_EQ(table->names()[0], "greet");

  auto states = std::make_shared<commands::StateRegistry>();
  qova::shell::Builder b;
  // The hooks go into the builder before it is moved into the app.
  hooks::install(b, states, kFakes);
  qova::shell::headless::HeadlessApp app(std::move(b));
  ASSERT_TRUE(app.start());
  qova::shell::WindowConfig launcher;
  launcher.label = "launcher";
  ASSERT_TRUE(app.create_window(launcher));  // loads its page once
  // Drops the lines logged while the launcher window was created, so the final list holds only
  // what is triggered below.
  seen.clear();
  app.load_page("launcher", qova::shell::PageLoad::Started, "qova-app://localhost/launcher.html");
  app.load_page("launcher", qova::shell::PageLoad::Finished, "qova-app://localhost/launcher.html");
  EXPECT_EQ(seen_states, states.get());
  // Reset so that the next check depends on gone storing the address, not on what page_load left
  // behind.
  seen_states = nullptr;
  ASSERT_TRUE(app.window("launcher")->destroy());
  EXPECT_EQ(seen_states, states.get());
  app.reopen();
  EXPECT_EQ(seen,
            (std::vector<std::string>{"load launcher started", "load launcher finished", "gone launcher", "reopen"}));
}

TEST(Modules, NoTwoModulesRegisterTheSameCommand) {
  // A name registered twice keeps the first row, so a clash would hide one
  // module's command behind another's.
  std::map<std::string, std::string> owner;
  // The shell's rows go in first as owners, so a module that reuses one of their names is reported
  // too.
  commands::Table shell;
  register_shell_commands(shell);
  for (const auto& name : shell.names()) owner[name] = "the shell";
  std::set<std::string> names;
  for (const auto& module : modules()) {
    EXPECT_TRUE(names.insert(std::string(module.name)).second) << module.name;
    if (!module.register_commands) continue;
    // A fresh table for each module: in a shared one, a repeated name would be dropped before it
    // could be compared.
    commands::Table rows;
    module.register_commands(rows);
    for (const auto& name : rows.names()) {
      // emplace leaves an existing entry alone, so on a clash it->second names the first owner for
      // the message.
      auto [it, added] = owner.emplace(name, std::string(module.name));
      EXPECT_TRUE(added) << name << " of " << module.name << " is already a row of " << it->second;
    }
  }
  // The whole table: the shell's rows, every module's and the test build's.
  EXPECT_EQ(build_command_table()->size(), owner.size() + build_command_table({})->size() - shell.size());
}

}  // namespace
}  // namespace qova_desktop_app_lib
