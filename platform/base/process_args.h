#pragma once
// The arguments this process was started with, as the kernel keeps them
// (/proc/self/cmdline), the program name first. Empty when unreadable.
#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qova::base {

std::vector<std::string> own_command_line();

// Rewrites this process's arguments where the kernel shows them
// (/proc/<pid>/cmdline, ps): `edit` gets each argument, the program name
// first, and may change its bytes but not its length; the bytes it changed
// are written back in place, so a secret read from an argument need not
// stay readable by other processes of the user. Fails with a sentence,
// changing nothing, when the argument area cannot be found or `edit`
// changed a length.
Result<void> edit_own_arguments(const std::function<void(std::size_t index, std::string& argument)>& edit);

}  // namespace qova::base
