#pragma once
#include <memory>
#include <span>

#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib {

// The shell's own commands: `greet` and `get_platform`.
void register_shell_commands(commands::Table& table);
// The shell's rows, then the rows of each of `modules`, then (test build)
// the end-to-end rows.
std::shared_ptr<commands::Table> build_command_table(std::span<const commands::Module> modules);
// build_command_table() over the application's module list.
std::shared_ptr<commands::Table> build_command_table();

}  // namespace qova_desktop_app_lib
