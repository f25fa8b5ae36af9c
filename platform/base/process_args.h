#pragma once
// The arguments this process was started with, as the kernel keeps them
// (/proc/self/cmdline), the program name first. Empty when unreadable.
#include <string>
#include <vector>

namespace qova::base {

std::vector<std::string> own_command_line();

}  // namespace qova::base
