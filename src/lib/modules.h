#pragma once
#include <span>

#include "src/commands/module.h"

namespace qova_desktop_app_lib {

// Every module the application plugs in, in the order of their start-up
// steps (after the shell's own). The command table and the page, window
// and run hooks walk the same list.
std::span<const commands::Module> modules();

}  // namespace qova_desktop_app_lib
