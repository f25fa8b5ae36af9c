#include "src/lib/command_table.h"

#include "src/lib/e2e_commands.h"
#include "src/lib/modules.h"

namespace qova_desktop_app_lib {

void register_shell_commands(commands::Table& table) {
  table.add({.name = "greet", .lane = commands::Lane::Main, .body = [](const commands::Call& call) -> commands::Answer {
               auto name = QOVA_TRY(call.arg<std::string>("name"));
               return commands::Json("Hello, " + name + "! Qova says hi.");
             }});
  // The web client chooses its behaviour by this name; the product's
  // behaviour on every platform is the one it has on macOS.
  table.add({.name = "get_platform",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call&) -> commands::Answer { return commands::Json("macos"); }});
}

std::shared_ptr<commands::Table> build_command_table(std::span<const commands::Module> modules) {
  auto table = std::make_shared<commands::Table>();
  register_shell_commands(*table);
  for (const auto& module : modules) {
    if (module.register_commands) module.register_commands(*table);
  }
  register_e2e_commands(*table);
  return table;
}

std::shared_ptr<commands::Table> build_command_table() { return build_command_table(modules()); }

}  // namespace qova_desktop_app_lib
