#pragma once

namespace qova_desktop_app_lib {

// Starts the application and returns when its run loop has returned.
// Start-up failures end the process with exit code 101.
void run();

}  // namespace qova_desktop_app_lib
