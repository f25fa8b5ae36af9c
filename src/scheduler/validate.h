#pragma once
// The checks a task command makes of a new schedule, each failure one
// user-facing sentence.
#include <optional>
#include <string>

#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

inline constexpr std::uint32_t kMinIntervalMinutes = 15;

// The time of day of a calendar rule, parsed strictly.
Result<void> req_time(const std::optional<std::string>& at_time);
Result<void> validate_schedule(const Schedule& schedule);
// validate_schedule(), then the first run as a command at `now` sets it
// must fall within the years that time text can show (up to 9999).
Result<void> validate_new_schedule(const Schedule& schedule, Instant now);

}  // namespace qova_desktop_app_lib::scheduler
