#pragma once
// The signals that end the app as its Quit does. The run loop catches them
// from the moment it is set up until the process ends; a restart blocks
// them across its exec, so that one sent to the new image waits for the
// new image's handlers instead of ending it.
#include <signal.h>

namespace qova::shell {

inline constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

inline sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kQuitSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace qova::shell
