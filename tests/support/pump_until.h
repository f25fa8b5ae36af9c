#pragma once
// Waits as wait_until() does while running this thread's default GLib main
// context, for a condition that its dispatched callbacks bring about (bus
// calls answered on this thread, idle callbacks posted to it).
#include <glib.h>

#include <chrono>

#include "support/wait_until.h"

namespace qova::testing {

template <typename Predicate>
bool pump_until(Predicate&& done, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2)) {
  return wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return static_cast<bool>(done());
      },
      timeout, poll);
}

}  // namespace qova::testing
