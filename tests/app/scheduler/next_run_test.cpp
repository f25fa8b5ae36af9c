#include "src/scheduler/next_run.h"

#include <gtest/gtest.h>

#include "src/scheduler/validate.h"

namespace qova_desktop_app_lib::scheduler {
namespace {

namespace base = qova::base;

Instant at(const char* text) {
  auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Instant{});
}

Schedule rule(Freq freq, std::optional<std::string> time, std::string tz) {
  RecurrenceRule r;
  r.freq = freq;
  r.at_time = std::move(time);
  r.tz = std::move(tz);
  return Recurring{r};
}
Schedule weekly(std::vector<std::uint8_t> days, std::string time, std::string tz = "UTC") {
  auto s = rule(Freq::weekly, time, tz);
  std::get<Recurring>(s).rule.by_weekday = std::move(days);
  return s;
}
Schedule monthly(std::uint8_t day, std::string time, std::string tz = "UTC") {
  auto s = rule(Freq::monthly, time, tz);
  std::get<Recurring>(s).rule.by_monthday = day;
  return s;
}
Schedule every(std::uint32_t minutes) {
  auto s = rule(Freq::interval, std::nullopt, "UTC");
  std::get<Recurring>(s).rule.every_minutes = minutes;
  return s;
}

std::string shown(std::optional<Instant> t) { return t ? time_text(*t) : "none"; }

struct Case {
  const char* name;
  Schedule schedule;
  const char* after;
  const char* expected;  // time text, or "none"
};

TEST(NextRun, TableOfOccurrences) {
  const Case cases[] = {
      {"daily later today", rule(Freq::daily, "09:00", "Europe/Berlin"), "2025-01-15T07:59:59Z",
       "2025-01-15T08:00:00+00:00"},
      {"daily strictly later", rule(Freq::daily, "09:00", "Europe/Berlin"), "2025-01-15T08:00:00Z",
       "2025-01-16T08:00:00+00:00"},
      {"gap skips forward one hour", rule(Freq::daily, "02:30", "America/New_York"), "2025-03-09T05:00:00Z",
       "2025-03-09T07:30:00+00:00"},
      {"fold takes the earlier", rule(Freq::daily, "01:30", "America/New_York"), "2025-11-02T04:00:00Z",
       "2025-11-02T05:30:00+00:00"},
      {"fold never runs twice a day", rule(Freq::daily, "01:30", "America/New_York"), "2025-11-02T05:30:00Z",
       "2025-11-03T06:30:00+00:00"},
      {"half-hour fold", rule(Freq::daily, "01:45", "Australia/Lord_Howe"), "2025-04-05T12:00:00Z",
       "2025-04-05T14:45:00+00:00"},
      {"half-hour gap plus one hour", rule(Freq::daily, "02:15", "Australia/Lord_Howe"), "2025-10-04T12:00:00Z",
       "2025-10-04T16:15:00+00:00"},
      {"skipped calendar day", rule(Freq::daily, "09:00", "Pacific/Apia"), "2011-12-29T19:00:00Z",
       "2011-12-30T19:00:00+00:00"},
      {"monthday on a skipped day", monthly(30, "09:00", "Pacific/Apia"), "2011-12-01T00:00:00Z",
       "2012-01-29T19:00:00+00:00"},
      {"daylight time after 2037", rule(Freq::daily, "09:00", "Europe/Berlin"), "2040-07-01T00:00:00Z",
       "2040-07-01T07:00:00+00:00"},
      {"winter after 2037", rule(Freq::daily, "09:00", "Europe/Berlin"), "2040-12-01T00:00:00Z",
       "2040-12-01T08:00:00+00:00"},
      {"zone rule with negative times", rule(Freq::daily, "09:00", "America/Nuuk"), "2040-07-01T00:00:00Z",
       "2040-07-01T10:00:00+00:00"},
      {"zone rule, standard time", rule(Freq::daily, "09:00", "America/Nuuk"), "2040-01-01T00:00:00Z",
       "2040-01-01T11:00:00+00:00"},
      {"half-hour fold after 2037", rule(Freq::daily, "01:45", "Australia/Lord_Howe"), "2040-03-31T12:00:00Z",
       "2040-03-31T14:45:00+00:00"},
      {"gap after 2037", rule(Freq::daily, "02:30", "America/New_York"), "2040-03-11T05:00:00Z",
       "2040-03-11T07:30:00+00:00"},
      {"weekly to next Monday", weekly({1, 3, 5}, "09:00"), "2025-06-06T20:00:00Z", "2025-06-09T09:00:00+00:00"},
      {"weekly repeats allowed", weekly({1, 1}, "09:00"), "2025-06-06T20:00:00Z", "2025-06-09T09:00:00+00:00"},
      {"weekly day 7 never", weekly({7}, "09:00"), "2025-06-06T20:00:00Z", "none"},
      {"monthly 31 skips short months", monthly(31, "09:00"), "2025-01-31T10:00:00Z", "2025-03-31T09:00:00+00:00"},
      {"monthly 29 skips February", monthly(29, "09:00"), "2025-01-29T10:00:00Z", "2025-03-29T09:00:00+00:00"},
      {"monthly 29 in a leap year", monthly(29, "09:00"), "2024-01-29T10:00:00Z", "2024-02-29T09:00:00+00:00"},
      {"monthly 0 never", monthly(0, "09:00"), "2025-01-01T00:00:00Z", "none"},
      {"monthly 40 never", monthly(40, "09:00"), "2025-01-01T00:00:00Z", "none"},
      {"lenient third piece", rule(Freq::daily, "09:05:00", "UTC"), "2025-01-01T00:00:00Z",
       "2025-01-01T09:05:00+00:00"},
      {"single digits", rule(Freq::daily, "9:5", "UTC"), "2025-01-01T00:00:00Z", "2025-01-01T09:05:00+00:00"},
      {"bad time", rule(Freq::daily, "9.05", "UTC"), "2025-01-01T00:00:00Z", "none"},
      {"no time", rule(Freq::daily, std::nullopt, "UTC"), "2025-01-01T00:00:00Z", "none"},
      {"unknown zone", rule(Freq::daily, "09:00", "europe/berlin"), "2025-01-01T00:00:00Z", "none"},
      {"interval keeps the fraction", every(30), "2025-01-01T10:00:00.250Z", "2025-01-01T10:30:00.250+00:00"},
      {"interval to the nanosecond", every(30), "2025-01-01T10:00:00.123456789Z",
       "2025-01-01T10:30:00.123456789+00:00"},
      {"interval micro", every(1), "2025-01-01T10:00:00.000001Z", "2025-01-01T10:01:00.000001+00:00"},
      {"interval zero", every(0), "2025-01-01T10:00:00Z", "none"},
      {"once before", Once{"2025-06-01T09:00:00+02:00"}, "2025-06-01T06:59:59Z", "2025-06-01T07:00:00+00:00"},
      {"once at its time", Once{"2025-06-01T09:00:00+02:00"}, "2025-06-01T07:00:00Z", "none"},
      {"once unparsable", Once{"tomorrow"}, "2025-06-01T07:00:00Z", "none"},
      {"past 9999 daily", rule(Freq::daily, "09:00", "UTC"), "9999-12-31T10:00:00Z", "none"},
      {"past 9999 interval", every(30), "9999-12-31T23:50:00Z", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(next_run(c.schedule, at(c.after))), c.expected) << c.name;
}

TEST(NextRun, AdvanceAfterFire) {
  struct Adv {
    Schedule schedule;
    const char *due, *now, *expected;
  } cases[] = {
      {every(60), "2025-01-01T10:00:00Z", "2025-01-01T13:20:00Z", "2025-01-01T14:00:00+00:00"},
      {every(60), "2025-01-01T10:00:00Z", "2025-01-01T10:59:59Z", "2025-01-01T11:00:00+00:00"},
      {every(60), "2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z", "2025-01-01T12:00:00+00:00"},
      {every(60), "2025-01-01T10:00:00Z", "2025-01-01T09:00:00Z", "2025-01-01T11:00:00+00:00"},
      // Years away: the phase of the due time is kept.
      {every(15), "2015-01-01T00:00:00.5Z", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.500+00:00"},
      {every(0), "2025-01-01T10:00:00Z", "2025-01-01T13:20:00Z", "none"},
      {rule(Freq::daily, "09:00", "UTC"), "2025-06-09T09:00:00Z", "2025-06-11T10:00:00Z", "2025-06-12T09:00:00+00:00"},
      {Once{"2025-06-09T09:00:00Z"}, "2025-06-09T09:00:00Z", "2025-06-09T09:00:01Z", "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(advance_after_fire(c.schedule, at(c.due), at(c.now))), c.expected) << c.due << " " << c.now;
}

TEST(ValidateSchedule, Sentences) {
  auto with = [](Schedule s, auto f) {
    f(std::get<Recurring>(s).rule);
    return s;
  };
  struct V {
    Schedule schedule;
    const char* expected;  // "" for accepted
  } cases[] = {
      {Once{"2020-01-01T00:00:00Z"}, ""},
      {Once{"2020-01-01T00:00:00"}, "Invalid run time."},
      {rule(Freq::daily, "09:00", "US/Eastern"), ""},
      {rule(Freq::daily, "09:00", "europe/berlin"), "Unknown timezone."},
      {rule(Freq::daily, "09:00", "localtime"), "Unknown timezone."},
      {rule(Freq::daily, "09:00", "../../etc/passwd"), "Unknown timezone."},
      {with(every(30), [](RecurrenceRule& r) { r.tz = "Nowhere/City"; }), "Unknown timezone."},
      {rule(Freq::daily, "9:5", "UTC"), ""},
      {rule(Freq::daily, "+9:05", "UTC"), ""},
      {rule(Freq::daily, "09:05:00", "UTC"), "A time (HH:MM) is required."},
      {rule(Freq::daily, "24:00", "UTC"), "A time (HH:MM) is required."},
      {rule(Freq::daily, " 9:05", "UTC"), "A time (HH:MM) is required."},
      {rule(Freq::daily, "9", "UTC"), "A time (HH:MM) is required."},
      {rule(Freq::daily, "4294967296:00", "UTC"), "A time (HH:MM) is required."},
      {rule(Freq::daily, std::nullopt, "UTC"), "A time (HH:MM) is required."},
      {weekly({}, "09:00"), "Pick at least one weekday."},
      {weekly({1, 7}, "09:00"), "Pick at least one weekday."},
      {rule(Freq::weekly, "09:00", "UTC"), "Pick at least one weekday."},
      {weekly({1, 1}, "09:00"), ""},
      {weekly({1}, "25:00"), "A time (HH:MM) is required."},
      {monthly(0, "09:00"), "Day of month must be 1\u201331."},
      {monthly(32, "09:00"), "Day of month must be 1\u201331."},
      {monthly(31, "09:00"), ""},
      {rule(Freq::interval, std::nullopt, "UTC"), "Interval needs a minute count."},
      {every(14), "Interval must be at least 15 minutes."},
      {with(every(15), [](RecurrenceRule& r) { r.at_time = "bogus"; }), ""},
  };
  for (const auto& c : cases) {
    auto r = validate_schedule(c.schedule);
    EXPECT_EQ(r ? std::string() : r.error().message, c.expected) << base::dump(to_json(c.schedule));
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler
