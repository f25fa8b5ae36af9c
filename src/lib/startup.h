#pragma once
// The start-up steps that can end the process before any window exists.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "src/lib/config.h"

namespace qova_desktop_app_lib {

// The arguments this process was started with, the program name first.
// The first call reads them and then hides what follows "qova:" in each
// link among them where the system shows the arguments (/proc/<pid>/cmdline,
// ps), so that a sign-in token is readable there only until then: `main`
// calls it before anything else, a hand-over included. Later calls give
// the arguments as they were read.
const std::vector<std::string>& launch_arguments();

// Ends the process with exit code 101 after one line on standard error.
[[noreturn]] void fatal_start(std::string_view line);

// The line for fatal_start when the application could not be built: a
// missing display says so as it is; any other failure is a failed build.
std::string run_failure_line(const qova::base::Error& error);

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread
// that cannot be created, or a builder that fails (throws), ends the
// process through fatal_start with exactly one line.
AppContext build_context_on_thread(const std::function<AppContext()>& build);

// Whether the executable runs from an application bundle: some component
// of its path ends in ".app" (exact case; shorter components never match).
bool runs_from_bundle(std::string_view executable_path);

// The running executable's path; empty when it cannot be determined.
std::string executable_path();

}  // namespace qova_desktop_app_lib
