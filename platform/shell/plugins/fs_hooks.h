#pragma once
// A test's way into the steps of the file-system plugin, to act (swap a
// folder for a link, say) at the instant between a check and what follows
// it. Without a hook nothing is called.
#include <string>

namespace qova::shell::plugins {

// Called by "remove" with the canonical path once it has passed the scope
// check, before anything is opened or removed.
using FsStepHook = void (*)(const std::string& canonical);
void set_fs_remove_checked_hook(FsStepHook hook);

}  // namespace qova::shell::plugins
