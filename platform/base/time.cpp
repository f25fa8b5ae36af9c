/*
 * Converts between UTC instants, calendar dates and RFC 3339 text. An instant is a count of
 * seconds from 1970 plus nanoseconds that count forward from that second, before 1970 too, so
 * divisions here round towards minus infinity. Parsing reads date, time and offset with one shared
 * cursor, turns the fields into days and seconds, then subtracts the offset; formatting adds the
 * offset and goes back through the calendar. Nanosecond sums run in 128 bits and are clamped when
 * narrowed.
 */
#include "platform/base/time.h"

#include <time.h>

#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace qova::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates towards zero, so the quotient is lowered when there is a remainder and
// the signs differ: -1 / 1000 gives 0, corrected to -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Clamps to the nearest 64-bit limit instead of wrapping, so an extreme time stays at its own end
// of the range.
std::int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Instant from_total_nanos(__int128 total) {
  __int128 s = total / kNanosPerSecond;
  __int128 n = total % kNanosPerSecond;
  // Borrows a second so that the nanoseconds stay in [0, 999999999]: a total of -1 becomes second
  // -1 with 999999999 nanoseconds.
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  }
  return Instant{saturate(s), static_cast<std::uint32_t>(n)};
}

// 64 bits of nanoseconds reach only about 292 years either side of 1970, while seconds may go far
// beyond that.
__int128 total_nanos(Instant t) { return static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos; }

}  // namespace

// ---- Instant ----------------------------------------------------------------

Instant Instant::from_unix_millis(std::int64_t ms) {
  // For -1 ms the second is -1 and the rest 999 ms, so nanos is 999000000 and not negative.
  std::int64_t s = floor_div(ms, 1000);
  return Instant{s, static_cast<std::uint32_t>((ms - s * 1000) * 1'000'000)};
}
Instant Instant::from_unix_nanos(std::int64_t ns) {
  std::int64_t s = floor_div(ns, kNanosPerSecond);
  return Instant{s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}
std::int64_t Instant::unix_millis() const {
  return saturate(static_cast<__int128>(seconds) * 1000 + nanos / 1'000'000);
}
std::int64_t Instant::unix_nanos() const { return saturate(total_nanos(*this)); }

Instant Instant::plus(std::chrono::nanoseconds d) const { return from_total_nanos(total_nanos(*this) + d.count()); }

// Positive when b is the later one; a gap beyond about 292 years is clamped.
std::chrono::nanoseconds nanos_between(Instant a, Instant b) {
  return std::chrono::nanoseconds(saturate(total_nanos(b) - total_nanos(a)));
}

Instant now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// ---- civil calendar (Howard Hinnant, "chrono-Compatible Low-Level Date
// Algorithms") ---------------------------------------------------------------

std::int64_t days_from_civil(CivilDate d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                              // [0, 399]
  const std::int64_t mp = (static_cast<std::int64_t>(d.month) + 9) % 12;               // March = 0
  // (153 * mp + 2) / 5 is the number of days before the month: 0 for March, 31 for April, 61 for
  // May.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d.day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                      // [0, 146096]
  // An era is 400 years of 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era
  // 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil(), undoing the same shift and March-based year.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term is for the era's final day: doe
  // 146096 gives 145999 / 365 = 399, where without it the result would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 to 9 are March to December; 10 and 11 are January and February, which the return puts in
  // the next calendar year.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{y + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // With 0 days for a month that does not exist, a day check against the result fails for day 1
  // and up.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// 0 is Sunday: day 0 gives 4, a Thursday. Below -4 the remainder is zero or negative, so that
// branch counts down from 6: day -5 gives Saturday.
unsigned weekday_from_days(std::int64_t z) { return static_cast<unsigned>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6); }

CivilDateTime to_civil_utc(Instant t) {
  // Rounding down keeps the second of the day in [0, 86399]: second -1 is day -1 at 86399, which
  // is 1969-12-31 23:59:59.
  std::int64_t days = floor_div(t.seconds, 86400);
  std::int64_t sod = t.seconds - days * 86400;
  CivilDateTime c;
  c.date = civil_from_days(days);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanos = t.nanos;
  return c;
}

Instant from_civil_utc(const CivilDateTime& c) {
  std::int64_t s = days_from_civil(c.date) * 86400 + static_cast<std::int64_t>(c.hour) * 3600 +
                   static_cast<std::int64_t>(c.minute) * 60 + static_cast<std::int64_t>(c.second);
  // plus() carries a nanosecond count of a whole second or more into the seconds.
  return Instant{s, 0}.plus(std::chrono::nanoseconds(c.nanos));
}

// ---- RFC 3339 ---------------------------------------------------------------

namespace {

// Reads an RFC 3339 date-time from left to right. Each part gives why the
// text is not one, or nothing when the part is well formed.
using Why = std::optional<std::string>;

struct Rfc3339Reader {
  std::string_view text;
  std::size_t i = 0;

  bool at_end() const { return i >= text.size(); }
  // Moves the cursor and sets out only when all n characters are digits; on failure both stay as
  // they were.
  bool digits(std::size_t n, int& out) {
    if (i + n > text.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool expect(char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

Why read_date(Rfc3339Reader& r, int& year, int& month, int& day) {
  if (!r.digits(4, year) || !r.expect('-') || !r.digits(2, month) || !r.expect('-') || !r.digits(2, day))
    return "the date must be written YYYY-MM-DD";
  // Four digits cannot exceed 9999, so only the lower end needs a check.
  if (year < 1) return "the year must be from 0001 to 9999";
  if (month < 1 || month > 12) return fmt::format("there is no month {:02}", month);
  if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return fmt::format("{:04}-{:02} has no day {:02}", year, month, day);
  return std::nullopt;
}

// The separator, hh:mm:ss and an optional fraction of a second.
Why read_time(Rfc3339Reader& r, const Rfc3339Options& options, int& hour, int& minute, int& second,
              std::uint32_t& nanos) {
  if (r.at_end()) return "the time of day is missing";
  char sep = r.text[r.i];
  if (!(sep == 'T' || sep == 't' || (sep == ' ' && !options.strict_separator)))
    return options.strict_separator ? "the date and time must be separated by 'T'"
                                    : "the date and time must be separated by 'T' or a space";
  ++r.i;
  if (!r.digits(2, hour) || !r.expect(':') || !r.digits(2, minute) || !r.expect(':') || !r.digits(2, second))
    return "the time must be written hh:mm:ss";
  if (hour > 23) return fmt::format("there is no hour {:02}", hour);
  if (minute > 59) return fmt::format("there is no minute {:02}", minute);
  // 60 passes here because whether a leap second is allowed depends on the offset, which is not
  // read yet; parse_rfc3339_with_offset() decides.
  if (second > 60) return fmt::format("there is no second {:02}", second);
  nanos = 0;
  if (r.expect('.')) {
    std::size_t start = r.i;
    while (!r.at_end() && r.text[r.i] >= '0' && r.text[r.i] <= '9') ++r.i;
    std::size_t n = r.i - start;
    if (n == 0) return "a '.' must be followed by fraction digits";
    if (n > 9) return "the fraction of a second has more than nine digits";
    // Pads on the right to nine digits: ".5" becomes 500000000 and ".123" becomes 123000000.
    for (std::size_t k = 0; k < 9; ++k)
      nanos = nanos * 10 + (k < n ? static_cast<std::uint32_t>(r.text[start + k] - '0') : 0);
  }
  return std::nullopt;
}

// 'Z' or ±hh:mm, which ends the text.
Why read_offset(Rfc3339Reader& r, int& offset_minutes) {
  if (r.at_end()) return "the offset ('Z' or ±hh:mm) is missing";
  offset_minutes = 0;
  char z = r.text[r.i];
  if (z == 'Z' || z == 'z') {
    ++r.i;
  } else if (z == '+' || z == '-') {
    ++r.i;
    int oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.expect(':') || !r.digits(2, om)) return "the offset must be written ±hh:mm";
    if (oh > 23 || om > 59) return "the offset must be less than 24 hours";
    // The sign covers hours and minutes together: "-05:30" is -330.
    offset_minutes = (z == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return "the offset must be 'Z' or ±hh:mm";
  }
  if (!r.at_end()) return "there is text after the offset";
  return std::nullopt;
}

}  // namespace

Result<OffsetDateTime> parse_rfc3339_with_offset(std::string_view text, const Rfc3339Options& options) {
  auto refuse = [&](std::string_view why) -> Result<OffsetDateTime> {
    // Long input is cut to 64 bytes to keep the message short.
    std::string shown(text.substr(0, 64));
    if (text.size() > 64) shown += "...";
    return fail(fmt::format("\"{}\" is not an RFC 3339 date-time: {}", shown, why));
  };
  Rfc3339Reader reader{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset_minutes = 0;
  std::uint32_t nanos = 0;
  if (auto why = read_date(reader, year, month, day)) return refuse(*why);
  if (auto why = read_time(reader, options, hour, minute, second, nanos)) return refuse(*why);
  if (auto why = read_offset(reader, offset_minutes)) return refuse(*why);

  CivilDateTime c;
  c.date = CivilDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  c.hour = static_cast<unsigned>(hour);
  c.minute = static_cast<unsigned>(minute);
  // The calendar sum sees 59 for a leap second; the original value is tested again below.
  c.second = static_cast<unsigned>(second == 60 ? 59 : second);
  Instant t = from_civil_utc(c);
  // The fields are local time, so the offset comes off: 12:00+02:00 is 10:00 UTC. The leap second
  // check needs this done first, so that 00:59:60+01:00 is accepted.
  t.seconds -= static_cast<std::int64_t>(offset_minutes) * 60;
  if (second == 60) {
    // A leap second is inserted only after 23:59:59 UTC; read it as the last
    // instant of that second so that order is kept.
    if (floor_div(t.seconds, 86400) * 86400 + 86399 != t.seconds)
      return refuse("a leap second (:60) can only be 23:59:60 UTC");
    // A fraction written after :60 is dropped.
    t.nanos = 999'999'999;
  } else {
    t.nanos = nanos;
  }
  return OffsetDateTime{t, offset_minutes};
}

Result<Instant> parse_rfc3339(std::string_view text, const Rfc3339Options& options) {
  auto r = QOVA_TRY(parse_rfc3339_with_offset(text, options));
  return r.instant;
}

std::string format_rfc3339(Instant t, FractionDigits digits, int offset_minutes) {
  // An offset of a day or more cannot be written as ±hh:mm, so the time is shown in UTC.
  if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) offset_minutes = 0;
  Instant local = t;
  // Shifting the seconds makes the UTC conversion yield local wall-clock fields; the sum is
  // clamped near the 64-bit limits.
  local.seconds = saturate(static_cast<__int128>(t.seconds) + static_cast<__int128>(offset_minutes) * 60);
  CivilDateTime c = to_civil_utc(local);
  std::string out;
  // Years outside 0 to 9999 get a sign, a form the parser above refuses.
  if (c.date.year >= 0 && c.date.year <= 9999)
    out = fmt::format("{:04}", c.date.year);
  else if (c.date.year > 9999)
    out = fmt::format("+{}", c.date.year);
  else
    out = fmt::format("-{:04}", -c.date.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.date.month, c.date.day, c.hour, c.minute, c.second);
  int n = static_cast<int>(digits);
  if (digits == FractionDigits::Auto) {
    // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1500
    // gives ".000001500".
    if (t.nanos == 0)
      n = 0;
    else if (t.nanos % 1'000'000 == 0)
      n = 3;
    else if (t.nanos % 1'000 == 0)
      n = 6;
    else
      n = 9;
  }
  // Surplus digits are cut, not rounded, so 999999999 at three digits is ".999" and cannot spill
  // into the next second.
  if (n == 3)
    out += fmt::format(".{:03}", t.nanos / 1'000'000);
  else if (n == 6)
    out += fmt::format(".{:06}", t.nanos / 1'000);
  else if (n == 9)
    out += fmt::format(".{:09}", t.nanos);
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // Split without the sign, so -330 gives 5 and 30, written "-05:30".
    int a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::string format_utc_millis(Instant t) { return format_rfc3339(t, FractionDigits::Milli, 0); }

}  // namespace qova::base
