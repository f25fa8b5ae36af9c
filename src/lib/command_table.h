#pragma once
#include <memory>

#include "src/commands/commands.h"

namespace qova_desktop_app_lib {

// The shell's own commands: `greet` and `get_platform`.
void register_shell_commands(commands::Table& table);
// Every module's rows, in the order of the command table.
std::shared_ptr<commands::Table> build_command_table();

}  // namespace qova_desktop_app_lib
