#pragma once
#include "src/commands/commands.h"

namespace qova_desktop_app_lib {

// Only in the test build (QOVA_TEST_BUILD); nothing otherwise.
void register_e2e_commands(commands::Table& table);

}  // namespace qova_desktop_app_lib
