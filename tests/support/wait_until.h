#pragma once
// Waits for a condition a test expects to become true on another thread or in
// another process, polling it briefly. Bounds are generous (seconds) so that
// they hold under sanitizers on a busy machine; a true condition returns at
// once, so a passing test pays only for what it waits for.
//
// It reads the monotonic clock and sleeps (clock_gettime, nanosleep), taking
// no lock and allocating nothing, so the child of a fork in a threaded test
// may wait with it too, given a predicate that is as careful.
#include <chrono>
#include <thread>

namespace qova::testing {

template <typename Predicate>
bool wait_until(Predicate&& done, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return static_cast<bool>(done());
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace qova::testing
