/*
 * Converts between durations and deadlines, keeping kNoDeadline out of the arithmetic, and builds
 * and recognises wait errors by their code alone.
 */
#include "platform/rt/wait.h"

#include <climits>

namespace qova::rt {

Deadline deadline_after(Clock::duration d) {
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  // Compares with the room left instead of adding first, since now + d could overflow the clock's
  // signed count.
  if (d >= kNoDeadline - now) return kNoDeadline;
  return now + d;
}

Clock::duration remaining(Deadline deadline) {
  if (deadline == kNoDeadline) return Clock::duration::max();
  auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

bool expired(Deadline deadline) { return deadline != kNoDeadline && Clock::now() >= deadline; }

int poll_timeout_ms(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = remaining(deadline);
  // 1.2 ms left becomes 2, while a deadline already passed gives 0, so poll() returns at once.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

base::Error cancelled_error() { return base::Error(kCancelledCode, "The operation was cancelled."); }

base::Error timed_out_error() { return base::Error(kTimedOutCode, "The operation timed out."); }

bool is_cancelled(const base::Error& e) { return e.code == kCancelledCode; }
bool is_timed_out(const base::Error& e) { return e.code == kTimedOutCode; }

}  // namespace qova::rt
