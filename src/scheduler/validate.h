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

}  // namespace qova_desktop_app_lib::scheduler
