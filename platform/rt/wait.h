#pragma once
// Deadlines and the outcomes shared by every wait in this layer.
//
// A deadline is a steady-clock instant; `kNoDeadline` waits forever.
// deadline_after() saturates, so a huge duration never wraps into the past.
// Waits that fail return a base::Error whose code is kCancelledCode or
// kTimedOutCode; the messages are generic and callers that surface them
// replace them with their own sentence.
#include <chrono>
#include <string_view>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"

namespace qova::rt {

using Clock = CancelToken::Clock;
using Deadline = Clock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();

inline constexpr std::string_view kCancelledCode = "CANCELLED";
inline constexpr std::string_view kTimedOutCode = "TIMED_OUT";
inline constexpr std::string_view kClosedCode = "CLOSED";
inline constexpr std::string_view kEmptyCode = "EMPTY";
inline constexpr std::string_view kPoisonedCode = "POISONED";

// The instant `d` from now; kNoDeadline when that would overflow.
Deadline deadline_after(Clock::duration d);
// Time left until `deadline`, never negative.
Clock::duration remaining(Deadline deadline);
bool expired(Deadline deadline);
// `remaining` in whole milliseconds for poll(): rounded up so that a wait
// never returns before the deadline; -1 for kNoDeadline; capped at INT_MAX.
int poll_timeout_ms(Deadline deadline);

base::Error cancelled_error();  // code kCancelledCode
base::Error timed_out_error();  // code kTimedOutCode
bool is_cancelled(const base::Error& e);
bool is_timed_out(const base::Error& e);

// The error a wait that ended unsatisfied reports: cancelled when the token
// was cancelled, timed out otherwise.
inline base::Error wait_error(const CancelToken& token) {
  return token.cancelled() ? cancelled_error() : timed_out_error();
}

// How a wait on a file descriptor ended.
enum class WaitStatus { ready, cancelled, timed_out };

}  // namespace qova::rt
