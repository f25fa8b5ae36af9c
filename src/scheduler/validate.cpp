/*
 * Checks a schedule by its kind and stops at the first rule it breaks, so a user sees one sentence
 * at a time. validate_schedule() looks at the fields alone; validate_new_schedule() runs it first
 * and then works out the first run, which needs fields already known to be good.
 */
#include "src/scheduler/validate.h"

#include <fmt/format.h>

#include "platform/base/time_zone.h"
#include "src/scheduler/next_run.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

Result<void> req_time(const std::optional<std::string>& at_time) {
  if (!at_time || !parse_time_of_day(*at_time, true)) return base::fail("A time (HH:MM) is required.");
  return {};
}

Result<void> validate_schedule(const Schedule& schedule) {
  if (auto* once = std::get_if<Once>(&schedule)) {
    if (!base::parse_rfc3339(once->run_at)) return base::fail("Invalid run time.");
    return {};
  }
  const RecurrenceRule& rule = std::get<Recurring>(schedule).rule;
  // Looked up before the kind of rule is known, so an interval rule needs a known zone too.
  if (!base::TimeZone::find(rule.tz)) return base::fail("Unknown timezone.");
  switch (rule.freq) {
    case Freq::daily: return req_time(rule.at_time);
    case Freq::weekly: {
      QOVA_TRY(req_time(rule.at_time));
      bool ok = rule.by_weekday && !rule.by_weekday->empty();
      // The days count from 0: {0, 6} passes, {2, 7} fails as a whole.
      if (ok)
        for (auto d : *rule.by_weekday) ok = ok && d < 7;
      if (!ok) return base::fail("Pick at least one weekday.");
      return {};
    }
    case Freq::monthly:
      QOVA_TRY(req_time(rule.at_time));
      if (!rule.by_monthday || *rule.by_monthday < 1 || *rule.by_monthday > 31)
        return base::fail("Day of month must be 1\u201331.");
      return {};
    case Freq::interval:
      if (!rule.every_minutes) return base::fail("Interval needs a minute count.");
      // 15 passes and 14 fails; the time of day is not looked at for an interval.
      if (*rule.every_minutes < kMinIntervalMinutes)
        return base::fail(fmt::format("Interval must be at least {} minutes.", kMinIntervalMinutes));
      return {};
  }
  return {};
}

Result<void> validate_new_schedule(const Schedule& schedule, Instant now) {
  QOVA_TRY(validate_schedule(schedule));
  if (auto* once = std::get_if<Once>(&schedule)) {
    if (!once_instant(*once)) return base::fail("Run time must be before the year 10000.");
    return {};
  }
  const RecurrenceRule& rule = std::get<Recurring>(schedule).rule;
  // A long enough interval can pass the minimum above and still have no next run.
  if (rule.freq == Freq::interval && !next_run(schedule, now))
    return base::fail("Interval is too long: the next run must be before the year 10000.");
  return {};
}

}  // namespace qova_desktop_app_lib::scheduler
