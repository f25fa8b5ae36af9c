#pragma once
// When a schedule next runs. Pure functions: no clock, no input or output.
//
// next_run gives the first occurrence strictly later than `after`;
// advance_after_fire the next one after a run that was due at `due` fired
// at `now` (intervals keep the phase of `due` and skip the missed ones).
// None means no occurrence, also for one past the year 9999.
#include <cstdint>
#include <optional>
#include <string>

#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

struct TimeOfDay {
  unsigned hour = 0, minute = 0;
};

// "H:M" with one or two (or more) digits each, an optional leading "+",
// hour 0-23, minute 0-59. Strict: exactly two pieces. Lenient: a third
// piece after a second colon is ignored.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text, bool strict);

// 9999-12-31T23:59:59Z: the last second that time text can show.
inline constexpr std::int64_t kLastTimeTextSecond = 253402300799;

// The instant of a one-off run: none when its text does not parse or when
// it falls after the year 9999.
std::optional<Instant> once_instant(const Once& once);

std::optional<Instant> next_run(const Schedule& schedule, Instant after);
std::optional<Instant> advance_after_fire(const Schedule& schedule, Instant due, Instant now);

}  // namespace qova_desktop_app_lib::scheduler
