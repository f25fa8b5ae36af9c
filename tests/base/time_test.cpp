/*
 * Turns date-time text into instants and back, and checks the arithmetic and calendar functions
 * beneath. An instant is whole seconds since 1970 plus nanoseconds that count forward, so times
 * before 1970 have negative seconds and a non-negative fraction. Text that parses must print back
 * unchanged when its offset and digit count are given again, and refused text must name its exact
 * reason. The boundary cases sit at the ends of years 1 to 9999, around the 64-bit nanosecond
 * range and at leap seconds.
 */
#include "platform/base/time.h"

#include <gtest/gtest.h>

namespace qova::base {
namespace {

TEST(Rfc3339, RoundTripsWithFractionDigitsAndExtremeYears) {
  struct Case {
    const char* text;
    FractionDigits digits;
  };
  const Case cases[] = {
      {"2026-12-18T19:53:44.123Z", FractionDigits::Milli},
      {"2026-12-18T19:53:44.123456Z", FractionDigits::Micro},
      {"2026-12-18T19:53:44.123456789Z", FractionDigits::Nano},
      {"2026-12-18T19:53:44Z", FractionDigits::None},
      {"0001-01-01T00:00:00.000Z", FractionDigits::Milli},
      {"0001-01-01T00:00:00.000001Z", FractionDigits::Micro},
      {"0001-01-01T00:00:00.000000001Z", FractionDigits::Nano},
      {"9999-12-31T23:59:59.999Z", FractionDigits::Milli},
      {"9999-12-31T23:59:59.999999Z", FractionDigits::Micro},
      {"9999-12-31T23:59:59.999999999Z", FractionDigits::Nano},
      {"1969-12-31T23:59:59.500Z", FractionDigits::Milli},
      {"2262-04-11T23:47:16.854775808Z", FractionDigits::Nano},  // one past int64 nanoseconds
      {"1677-09-21T00:12:43.145224191Z", FractionDigits::Nano},  // one before
      {"2024-02-29T12:00:00+05:30", FractionDigits::None},
      {"2024-03-01T00:30:00.250-08:00", FractionDigits::Milli},
  };
  for (const auto& c : cases) {
    auto p = parse_rfc3339_with_offset(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message;
    // The instant alone is in UTC, so the parsed offset is passed back to recover the original
    // local time; offset zero prints as Z.
    EXPECT_EQ(format_rfc3339(p->instant, c.digits, p->offset_minutes), c.text);
    // Nine digits lose nothing, so the UTC form must give the same instant: 12:00:00+05:30 goes
    // through 06:30:00Z.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(p->instant, FractionDigits::Nano)).value(), p->instant) << c.text;
  }
}

TEST(Rfc3339, KnownInstants) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z").value(), (Instant{0, 0}));
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z").value().seconds, -62135596800);
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").value().seconds, 253402300799);
  EXPECT_EQ(parse_rfc3339("2001-09-09T01:46:40Z").value().seconds, 1000000000);
  // The offset is subtracted, 03:46:40 minus two hours being 01:46:40, and the single digit 5 is
  // scaled to 500000000 nanoseconds. A lower-case t is accepted.
  EXPECT_EQ(parse_rfc3339("2001-09-09t03:46:40.5+02:00").value(), (Instant{1000000000, 500000000}));
  EXPECT_EQ(parse_rfc3339("2001-09-09 01:46:40z").value().seconds, 1000000000);
  EXPECT_EQ(parse_rfc3339("2001-09-09T01:46:40-00:00").value().seconds, 1000000000);
  // One nanosecond before 1970 is second -1 plus 999999999, not second 0 with a negative fraction.
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.999999999Z").value(), (Instant{-1, 999999999}));
}

TEST(Rfc3339, LeapSecond) {
  auto t = parse_rfc3339("2016-12-31T23:59:60Z");
  ASSERT_TRUE(t) << t.error().message;
  // Unix seconds have no place for second 60, so it becomes the last nanosecond before midnight.
  // That keeps it after 23:59:59.5 and before the new year, though it equals 23:59:59.999999999.
  EXPECT_EQ(*t, (Instant{1483228799, 999999999}));
  EXPECT_LT(parse_rfc3339("2016-12-31T23:59:59.5Z").value(), *t);
  EXPECT_LT(*t, parse_rfc3339("2017-01-01T00:00:00Z").value());
  // Whether second 60 is allowed is judged in UTC: 08:59:60 at +09:00 is 23:59:60 of the day
  // before.
  EXPECT_EQ(parse_rfc3339("2017-01-01T08:59:60+09:00").value(), *t);
  EXPECT_FALSE(parse_rfc3339("2016-12-31T12:00:60Z"));
}

TEST(Rfc3339, Refusals) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"2023-02-29T00:00:00Z", "2023-02 has no day 29"},
      {"2024-04-31T00:00:00Z", "2024-04 has no day 31"},
      {"1900-02-29T00:00:00Z", "1900-02 has no day 29"},
      {"0000-01-01T00:00:00Z", "the year must be from 0001 to 9999"},
      {"2024-13-01T00:00:00Z", "there is no month 13"},
      {"2024-00-01T00:00:00Z", "there is no month 00"},
      {"2024-01-00T00:00:00Z", "2024-01 has no day 00"},
      {"2024-01-01T24:00:00Z", "there is no hour 24"},
      {"2024-01-01T00:60:00Z", "there is no minute 60"},
      {"2024-01-01T00:00:61Z", "there is no second 61"},
      {"2024-01-01T00:00:00", "the offset ('Z' or ±hh:mm) is missing"},
      {"2024-01-01T00:00:00.Z", "a '.' must be followed by fraction digits"},
      {"2024-01-01T00:00:00.1234567890Z", "the fraction of a second has more than nine digits"},
      {"2024-01-01T00:00:00+0100", "the offset must be written ±hh:mm"},
      {"2024-01-01T00:00:00+24:00", "the offset must be less than 24 hours"},
      {"2024-01-01T00:00:00Zx", "there is text after the offset"},
      {"2024-01-01", "the time of day is missing"},
      {"2024-1-01T00:00:00Z", "the date must be written YYYY-MM-DD"},
      {"2024-01-01X00:00:00Z", "the date and time must be separated by 'T' or a space"},
      {"2024-01-01T0:00:00Z", "the time must be written hh:mm:ss"},
      {"+2024-01-01T00:00:00Z", "the date must be written YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, so the reason must be the right one and the input must be
    // quoted unchanged.
    EXPECT_EQ(r.error().message, std::string("\"") + c.text + "\" is not an RFC 3339 date-time: " + c.why);
  }
  Rfc3339Options strict;
  // By default a space may stand in for the T, as a case above shows; this option withdraws that.
  strict.strict_separator = true;
  EXPECT_FALSE(parse_rfc3339("2024-01-01 00:00:00Z", strict));
}

TEST(Time, Formatting) {
  Instant t{1766087624, 123456789};
  EXPECT_EQ(format_utc_millis(t), "2025-12-18T19:53:44.123Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::None), "2025-12-18T19:53:44Z");
  // Surplus digits are cut, not rounded: .123456789 would round to .123457.
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Micro), "2025-12-18T19:53:44.123456Z");
  // Without a digit count the shortest of zero, three, six or nine digits that is exact is chosen:
  // 5000000 ns gives .005, 5000 ns gives .000005 and 5 ns needs all nine.
  EXPECT_EQ(format_rfc3339(Instant{0, 0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339(Instant{0, 5000000}), "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(format_rfc3339(Instant{0, 5000}), "1970-01-01T00:00:00.000005Z");
  EXPECT_EQ(format_rfc3339(Instant{0, 5}), "1970-01-01T00:00:00.000000005Z");
  // One second past year 9999 still formats, with a sign and a fifth year digit.
  EXPECT_EQ(format_rfc3339(Instant{253402300800, 0}), "+10000-01-01T00:00:00Z");
  // Year 0000 can be printed although the parser refuses it, so formatting covers more than can be
  // read back.
  EXPECT_EQ(format_rfc3339(Instant{-62135596801, 0}), "0000-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_millis(Instant::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(Time, InstantArithmetic) {
  // The division rounds down: -1 ms is second -1 plus 999 ms. Rounding toward zero would leave a
  // negative fraction.
  EXPECT_EQ(Instant::from_unix_millis(-1), (Instant{-1, 999000000}));
  EXPECT_EQ(Instant::from_unix_millis(1500).unix_millis(), 1500);
  EXPECT_EQ(Instant::from_unix_nanos(-1), (Instant{-1, 999999999}));
  EXPECT_EQ((Instant{-1, 999999999}).unix_nanos(), -1);
  // The nanoseconds borrow from the seconds here, and carry into them below: 999999999 + 2 is one
  // second and 1 ns.
  EXPECT_EQ((Instant{1, 0}).plus(std::chrono::nanoseconds(-1)), (Instant{0, 999999999}));
  EXPECT_EQ((Instant{0, 999999999}).plus(std::chrono::nanoseconds(2)), (Instant{1, 1}));
  EXPECT_EQ(nanos_between(Instant{0, 0}, Instant{2, 5}).count(), 2000000005);
  EXPECT_EQ(nanos_between(Instant{2, 5}, Instant{0, 0}).count(), -2000000005);
  // The product is about 2.5e20, beyond the 9.2e18 an int64 holds, so it is clamped where a plain
  // multiplication would overflow.
  EXPECT_EQ((Instant{253402300799, 0}).unix_nanos(), std::numeric_limits<std::int64_t>::max());  // saturates
  Instant a = now();
  Instant b = now();
  // Equality is allowed because two quick readings can return the same clock value.
  EXPECT_LE(a, b);
  EXPECT_GT(a.seconds, 1700000000);
}

TEST(Time, Civil) {
  // Converting to a date and back must be exact on both sides of day 0. Day 11016 is the leap day
  // 2000-02-29, one before the 11017 checked below, and 2932896 is the last day of year 9999.
  for (std::int64_t d : {-719468LL, -1LL, 0LL, 1LL, 11016LL, 2932896LL, -2000000LL}) {
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  }
  EXPECT_EQ(days_from_civil({2000, 3, 1}), 11017);
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(weekday_from_days(0), 4u);  // a Thursday
  // Weekdays count from Sunday as 0, so the day before Thursday is 3; a bare remainder of a
  // negative day could come out negative.
  EXPECT_EQ(weekday_from_days(-1), 3u);
  // 2000 is a leap year because 400 divides it; 2100 is divisible by 100 but not by 400.
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
}

}  // namespace
}  // namespace qova::base
