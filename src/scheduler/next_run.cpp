/*
 * Computes run times as pure arithmetic on instants, with no state kept between calls. One-off
 * schedules parse their text, intervals add elapsed seconds, and calendar rules walk local days in
 * the rule's zone, turning each matching day's clock time back into an instant. A rule that lacks
 * a field it needs, or holds an unreadable one, gives no occurrence.
 */
#include "src/scheduler/next_run.h"

#include <cstdint>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/time_zone.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

namespace {

constexpr std::int64_t kDay = 86400;
// Bounds the day walk, so a rule that matches no day, such as an empty weekday list, ends with
// none.
constexpr int kDaysLooked = 400;
constexpr std::int64_t kLastSecond = kLastTimeTextSecond;

std::optional<Instant> in_range(Instant t) {
  if (t.seconds > kLastSecond) return std::nullopt;
  return t;
}

// Rounds down where C++ division truncates toward zero: local second -1 belongs to day -1, not day
// 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A run of decimal digits with an optional leading "+" whose value fits in
// 32 bits.
std::optional<std::uint32_t> piece_value(std::string_view p) {
  auto v = qova::base::parse_decimal_u64(p, true);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Instant> interval_after(const RecurrenceRule& rule, Instant after) {
  if (!rule.every_minutes || *rule.every_minutes == 0) return std::nullopt;
  Instant t{after.seconds + static_cast<std::int64_t>(*rule.every_minutes) * 60, after.nanos};
  return in_range(t);
}

std::optional<Instant> calendar_after(const RecurrenceRule& rule, Instant after) {
  auto zone = base::TimeZone::find(rule.tz);
  if (!zone || !rule.at_time) return std::nullopt;
  auto tod = parse_time_of_day(*rule.at_time, false);
  if (!tod) return std::nullopt;
  if (after.seconds > kLastSecond) return std::nullopt;
  const std::int64_t local_after = after.seconds + zone->offset_at(after);
  // Starts on the local day of `after` itself, since today's clock time may still lie ahead; the
  // comparison at the loop's end rejects one already past.
  const std::int64_t first_day = floor_div(local_after, kDay);
  const std::int64_t clock = tod->hour * 3600 + tod->minute * 60;
  for (int k = 0; k < kDaysLooked; ++k) {
    const std::int64_t day = first_day + k;
    const base::CivilDate date = base::civil_from_days(day);
    if (rule.freq == Freq::weekly) {
      if (!rule.by_weekday) return std::nullopt;
      const unsigned wd = base::weekday_from_days(day);
      bool match = false;
      for (auto d : *rule.by_weekday) match = match || d == wd;
      if (!match) continue;
    } else if (rule.freq == Freq::monthly) {
      if (!rule.by_monthday) return std::nullopt;
      // Months without the day are passed over: day 31 goes from 31 January to 31 March.
      if (*rule.by_monthday != date.day) continue;
    }
    const std::int64_t local = day * kDay + clock;
    auto r = zone->resolve_local(local);
    std::int64_t at = 0;
    if (r.count >= 1) {
      at = r.first;  // clocks going back: the first time the clock shows it
    } else {
      // The clock skips this time when it goes forward. With 02:00 to 03:00 missing, 02:30 runs at
      // 03:30; if that is not a single instant either, the day is skipped.
      auto later = zone->resolve_local(local + 3600);
      if (later.count != 1) continue;
      at = later.first;
    }
    // Days only ascend, so no later one could fit.
    if (at > kLastSecond) return std::nullopt;
    Instant candidate{at, 0};
    if (candidate > after) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text, bool strict) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (strict ? pieces.size() != 2 : pieces.size() < 2) return std::nullopt;
  auto h = piece_value(pieces[0]);
  auto m = piece_value(pieces[1]);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return TimeOfDay{*h, *m};
}

std::optional<Instant> once_instant(const Once& once) {
  auto at = base::parse_rfc3339(once.run_at);
  if (!at) return std::nullopt;
  return in_range(*at);
}

std::optional<Instant> next_run(const Schedule& schedule, Instant after) {
  if (auto* once = std::get_if<Once>(&schedule)) {
    auto at = once_instant(*once);
    if (!at || !(*at > after)) return std::nullopt;
    return *at;
  }
  const RecurrenceRule& rule = std::get<Recurring>(schedule).rule;
  if (rule.freq == Freq::interval) return interval_after(rule, after);
  return calendar_after(rule, after);
}

std::optional<Instant> advance_after_fire(const Schedule& schedule, Instant due, Instant now) {
  const auto* rec = std::get_if<Recurring>(&schedule);
  // Calendar and one-off schedules continue from `now`, so occurrences missed since `due` are
  // dropped.
  if (!rec || rec->rule.freq != Freq::interval) return next_run(schedule, now);
  const RecurrenceRule& rule = rec->rule;
  if (!rule.every_minutes || *rule.every_minutes == 0) return std::nullopt;
  // The first due + k * step (k >= 1) strictly later than now, by arithmetic.
  const __int128 step = static_cast<__int128>(*rule.every_minutes) * 60 * 1'000'000'000;
  const __int128 due_ns = static_cast<__int128>(due.seconds) * 1'000'000'000 + due.nanos;
  const __int128 now_ns = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanos;
  __int128 k = 1;
  // Due 10:00, every 15 minutes, now 10:40: 40 / 15 is 2, so k is 3 and the run is 10:45. At
  // exactly 10:45 k is 4, giving 11:00. A `now` before `due` keeps k at 1.
  if (now_ns >= due_ns) k = (now_ns - due_ns) / step + 1;
  const __int128 seconds = static_cast<__int128>(due.seconds) + k * (step / 1'000'000'000);
  // Checked in 128 bits, before the cast narrows the value.
  if (seconds > kLastSecond) return std::nullopt;
  return Instant{static_cast<std::int64_t>(seconds), due.nanos};
}

}  // namespace qova_desktop_app_lib::scheduler
