#include "src/lib/command_table.h"

#include "src/lib/e2e_commands.h"

namespace qova_desktop_app_lib {

void register_shell_commands(commands::Table& table) {
  table.add({"greet", commands::Runs::Sync, [](const commands::Call& call) -> commands::Answer {
               auto name = call.arg<std::string>("name");
               if (!name) return std::unexpected(name.error());
               return commands::Json("Hello, " + *name + "! Qova says hi.");
             }});
  // The web client chooses its behaviour by this name; the product's
  // behaviour on every platform is the one it has on macOS.
  table.add({"get_platform", commands::Runs::Sync,
             [](const commands::Call&) -> commands::Answer { return commands::Json("macos"); }});
}

std::shared_ptr<commands::Table> build_command_table() {
  auto table = std::make_shared<commands::Table>();
  auto add = [&](void (*reg)(commands::Table&)) { reg(*table); };
  add(register_shell_commands);
  // Each module adds its own line here as it lands, in the order of the
  // command table: app_link, os_perms, launcher, install_location, tray,
  // power, error_tracking, custom_mcp, integrations, auth, files,
  // scheduler, meeting, recorder, reminders, browser, memory_spill,
  // artefacts, view_snapshot, release_channel.
  register_e2e_commands(*table);
  return table;
}

}  // namespace qova_desktop_app_lib
