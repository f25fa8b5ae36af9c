#pragma once
// Instants and RFC 3339 text.
//
// An Instant is int64 seconds since 1970-01-01T00:00:00Z (POSIX time: leap
// seconds not counted) plus 0..999'999'999 nanoseconds, so it reaches far
// beyond the 1677–2262 window of int64 nanoseconds. Civil dates use the
// proleptic Gregorian calendar (Howard Hinnant's days_from_civil).
//
// parse_rfc3339 accepts exactly RFC 3339 section 5.6 date-time:
//   YYYY-MM-DD('T'|'t'|' ')hh:mm:ss[.1-9 digits]('Z'|'z'|±hh:mm)
// with years 0001–9999 and real dates (2023-02-29 is refused). The space
// separator is accepted as RFC 3339 notes permit; use strict_separator to
// refuse it. A leap second (ss = 60) is accepted only where one can occur,
// at 23:59:60 UTC (after applying the offset), and is read as
// 23:59:59.999999999 of that day so that order is kept; its fraction is
// dropped. Anything else gives an Error sentence saying why.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova::base {

struct Instant {
  std::int64_t seconds = 0;  // since the Unix epoch, UTC
  std::uint32_t nanos = 0;   // 0..999'999'999

  static Instant from_unix_seconds(std::int64_t s) { return Instant{s, 0}; }
  static Instant from_unix_millis(std::int64_t ms);  // floor division for negatives
  static Instant from_unix_nanos(std::int64_t ns);   // floor division for negatives
  std::int64_t unix_millis() const;                  // floor; saturates at the int64 limits
  std::int64_t unix_nanos() const;                   // saturates outside 1677–2262

  // Adds a (possibly negative) duration.
  Instant plus(std::chrono::nanoseconds d) const;

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// b - a in nanoseconds, saturating at the int64 limits.
std::chrono::nanoseconds nanos_between(Instant a, Instant b);

// The realtime clock (CLOCK_REALTIME).
Instant now();

enum class FractionDigits { None = 0, Milli = 3, Micro = 6, Nano = 9, Auto = -1 };
// Auto: the fewest of 0, 3, 6 or 9 digits that shows the nanoseconds exactly.

struct Rfc3339Options {
  bool strict_separator = false;  // refuse ' ' between date and time
};

// The instant a date-time names (its offset applied).
Result<Instant> parse_rfc3339(std::string_view text, const Rfc3339Options& options = {});

// The instant plus the offset it was written with, in minutes east of UTC
// ("Z" and "+00:00" give 0; "-00:00", "unknown local offset", also gives 0).
struct OffsetDateTime {
  Instant instant;
  int offset_minutes = 0;
};
Result<OffsetDateTime> parse_rfc3339_with_offset(std::string_view text, const Rfc3339Options& options = {});

// "YYYY-MM-DDThh:mm:ss[.fff]Z" (offset_minutes == 0) or "...±hh:mm" (the
// civil time at that offset; |offset| < 24h). Truncates to the digits asked.
// Years outside 0000–9999 are written in ISO 8601 expanded form ("+10000",
// "-0001"), which parse_rfc3339 refuses.
std::string format_rfc3339(Instant t, FractionDigits digits = FractionDigits::Auto, int offset_minutes = 0);

// "2026-12-18T19:53:44.123Z": UTC with exactly three fraction digits
// (chrono's "%Y-%m-%dT%H:%M:%S%.3fZ"). The file log uses this.
std::string format_utc_millis(Instant t);

// ---- civil calendar (proleptic Gregorian) -----------------------------------
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};
struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

std::int64_t days_from_civil(CivilDate d);  // 1970-01-01 is 0
CivilDate civil_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
unsigned weekday_from_days(std::int64_t days);  // 0 = Sunday .. 6 = Saturday

CivilDateTime to_civil_utc(Instant t);
Instant from_civil_utc(const CivilDateTime& c);  // no range checks on fields

}  // namespace qova::base
