/*
 * Finds IANA zones by name, then gives a zone's offset at an instant or the instants behind a
 * local time. TimeZone::find loads a zone into a shared Impl and caches it under a mutex. An Impl
 * pairs the date library's zone with the POSIX rule read from the end of the zone file. Queries
 * before the zone's last period go to the library, later ones to that rule if it parsed. Times
 * outside the supported range, and exceptions from the library, end as offset 0 or count 0.
 */
#include "platform/base/time_zone.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <date/tz.h>

#include "platform/base/atomic_file.h"

namespace qova::base {

namespace {

// The POSIX TZ rule of a zone file's footer (RFC 8536 section 3.3):
// "std offset [dst [offset] [,start[/time],end[/time]]]".
class PosixRule {
 public:
  // The helpers move the cursor i past what they accept. POSIX offsets count west as positive, so
  // the signs are flipped: "EST5EDT,M3.2.0,M11.1.0" reads 18000 and stores std_east_ -18000 and,
  // with no DST offset given, dst_east_ -14400.
  static std::optional<PosixRule> parse(std::string_view s) {
    PosixRule r;
    std::size_t i = 0;
    std::int64_t off = 0;
    if (!name(s, i) || !signed_time(s, i, 24, off)) return std::nullopt;
    r.std_east_ = -off;
    r.dst_east_ = r.std_east_;
    if (i == s.size()) return r;
    if (!name(s, i)) return std::nullopt;
    r.has_dst_ = true;
    r.dst_east_ = r.std_east_ + 3600;
    if (i < s.size() && s[i] != ',') {
      if (!signed_time(s, i, 24, off)) return std::nullopt;
      r.dst_east_ = -off;
    }
    if (i == s.size() || s[i] != ',') return std::nullopt;  // a DST name needs its rules here
    ++i;
    if (!date_rule(s, i, r.start_) || i == s.size() || s[i] != ',') return std::nullopt;
    ++i;
    if (!date_rule(s, i, r.end_) || i != s.size()) return std::nullopt;
    return r;
  }

  std::int64_t offset_at(std::int64_t t) const {
    if (!has_dst_) return std_east_;
    const std::int64_t year = to_civil_utc(Instant{t, 0}).date.year;
    // Looks for the latest change at or before t. It may lie in the previous year, and the local
    // year can differ from the UTC year, hence three years.
    std::int64_t best_at = INT64_MIN, offset = std_east_;
    for (std::int64_t y = year - 1; y <= year + 1; ++y) {
      // A start is written in standard time and an end in DST, so each is converted with the
      // offset in force just before it. For New York in 2024, 02:00 on March 10 is 07:00 UTC and
      // 02:00 on November 3 is 06:00 UTC.
      const std::int64_t starts = transition(start_, y) - std_east_;
      const std::int64_t ends = transition(end_, y) - dst_east_;
      if (starts <= t && starts > best_at) best_at = starts, offset = dst_east_;
      if (ends <= t && ends > best_at) best_at = ends, offset = std_east_;
    }
    return offset;
  }

  // Tries both offsets and keeps those that offset_at confirms. In New York, 01:30 on 2024-11-03
  // holds as 05:30 and as 06:30 UTC, count 2; 02:30 on 2024-03-10 holds with neither, count 0.
  TimeZone::Resolution resolve_local(std::int64_t local) const {
    TimeZone::Resolution r;
    for (std::int64_t east : {dst_east_, std_east_}) {
      const std::int64_t u = local - east;
      if (offset_at(u) != east) continue;
      if (r.count == 1 && r.first == u) continue;
      (r.count == 0 ? r.first : r.second) = u;
      ++r.count;
      if (!has_dst_) break;
    }
    // Where DST is behind standard time, as in "IST-1GMT0,M10.5.0,M3.5.0/1", the DST candidate
    // tried first is the later instant.
    if (r.count == 2 && r.second < r.first) std::swap(r.first, r.second);
    return r;
  }

 private:
  struct DateRule {
    char kind = 'M';  // 'J' (1..365, no Feb 29), 'N' (0..365), 'M' (month.week.day)
    int n = 0, month = 0, week = 0, weekday = 0;
    std::int64_t time = 7200;  // local seconds after midnight, may be negative
  };

  static bool name(std::string_view s, std::size_t& i) {
    std::size_t begin = i;
    if (i < s.size() && s[i] == '<') {
      auto close = s.find('>', i);
      // The quoted form allows digits and signs in a name, as in "<-03>3"; at least three
      // characters must stand between the brackets.
      if (close == std::string_view::npos || close - i - 1 < 3) return false;
      i = close + 1;
      return true;
    }
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - begin >= 3;
  }
  static bool number(std::string_view s, std::size_t& i, std::int64_t max, std::int64_t& out) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i++] - '0');
      // Checking after each digit stops a long run of digits before it can overflow.
      if (out > max) return false;
    }
    return true;
  }
  static bool signed_time(std::string_view s, std::size_t& i, std::int64_t max_hours, std::int64_t& out) {
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::int64_t h = 0, m = 0, sec = 0;
    if (!number(s, i, max_hours, h)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!number(s, i, 59, m)) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!number(s, i, 59, sec)) return false;
      }
    }
    // The sign covers the whole value, so "-5:30" gives -19800, not -5 hours plus 30 minutes.
    out = h * 3600 + m * 60 + sec;
    if (negative) out = -out;
    return true;
  }
  static bool date_rule(std::string_view s, std::size_t& i, DateRule& r) {
    std::int64_t v = 0;
    if (i < s.size() && s[i] == 'J') {
      ++i;
      r.kind = 'J';
      if (!number(s, i, 365, v) || v < 1) return false;
      r.n = static_cast<int>(v);
    } else if (i < s.size() && s[i] == 'M') {
      ++i;
      r.kind = 'M';
      std::int64_t w = 0, d = 0;
      if (!number(s, i, 12, v) || v < 1 || i >= s.size() || s[i++] != '.') return false;
      if (!number(s, i, 5, w) || w < 1 || i >= s.size() || s[i++] != '.') return false;
      if (!number(s, i, 6, d)) return false;
      r.month = static_cast<int>(v), r.week = static_cast<int>(w), r.weekday = static_cast<int>(d);
    } else {
      r.kind = 'N';
      if (!number(s, i, 365, v)) return false;
      r.n = static_cast<int>(v);
    }
    // Without a "/time" part, r.time keeps its default of 7200, which is 02:00.
    if (i < s.size() && s[i] == '/') {
      ++i;
      if (!signed_time(s, i, 167, r.time)) return false;
    }
    return true;
  }
  // Local seconds since the epoch of the rule's moment in `year`.
  static std::int64_t transition(const DateRule& r, std::int64_t year) {
    std::int64_t day = days_from_civil(CivilDate{year, 1, 1});
    if (r.kind == 'J') {
      // 'J' days skip February 29, so J60 is March 1 in every year; in a leap year, days from 60
      // on move one further.
      day += r.n - 1 + ((is_leap_year(year) && r.n >= 60) ? 1 : 0);
    } else if (r.kind == 'N') {
      // 'N' days start at 0 and count February 29: 59 is March 1 in a common year and February 29
      // in a leap year.
      day += r.n;
    } else {
      const std::int64_t first = days_from_civil(CivilDate{year, static_cast<unsigned>(r.month), 1});
      const int wd1 = static_cast<int>(weekday_from_days(first));
      // First matching weekday, plus whole weeks. For M3.2.0 in 2024, March 1 is a Friday (5), so
      // 1 + 2 + 7 gives March 10. Week 5 means the last one: M10.5.0 in 2024 gives 34, which the
      // loop below brings back to 27.
      int dom = 1 + (r.weekday - wd1 + 7) % 7 + (r.week - 1) * 7;
      const int dim = static_cast<int>(days_in_month(year, static_cast<unsigned>(r.month)));
      while (dom > dim) dom -= 7;
      day = first + dom - 1;
    }
    return day * 86400 + r.time;
  }

  bool has_dst_ = false;
  std::int64_t std_east_ = 0, dst_east_ = 0;
  DateRule start_, end_;
};

}  // namespace

struct TimeZone::Impl {
  // Points into the date library's own database, so it is not freed here.
  const date::time_zone* zone = nullptr;
  std::optional<PosixRule> footer;  // in force from `footer_from` on
  std::int64_t footer_from = 0;
};

namespace {

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

// The POSIX rule that closes a version 2+ zone file: the text between the
// last two newlines.
std::optional<PosixRule> read_footer(const std::string& name) {
  auto bytes = read_file(std::string(kZoneDir) + "/" + name, 1 << 20);
  // The size check comes first because the version byte at index 4 and the size - 2 below rely on
  // it.
  if (!bytes || bytes->size() < 6 || bytes->compare(0, 4, "TZif") != 0 || (*bytes)[4] < '2') return std::nullopt;
  const std::string& b = *bytes;
  if (b.back() != '\n') return std::nullopt;
  // The search starts before the final newline. A file ending in "\nUTC0\n" yields "UTC0".
  auto start = b.rfind('\n', b.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  std::string rule = b.substr(start + 1, b.size() - start - 2);
  return PosixRule::parse(rule);
}

std::shared_ptr<const TimeZone::Impl> load(std::string_view name) {
  if (name.empty() || name == "localtime") return nullptr;
  auto impl = std::make_shared<TimeZone::Impl>();
  try {
    impl->zone = date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
  // The zone found must carry exactly the requested name. The name is joined to the zone directory
  // further down, after this check has passed.
  if (!impl->zone || impl->zone->name() != name) return nullptr;
  // The zone's last period: past its start only the footer knows the rule.
  try {
    // A date far in the future falls in the last period the library knows, and the start of that
    // period is where the footer takes over.
    auto last = impl->zone->get_info(date::sys_days{date::year{9999} / 1 / 1});
    impl->footer_from = std::chrono::duration_cast<std::chrono::seconds>(last.begin.time_since_epoch()).count();
    impl->footer = read_footer(std::string(name));
  } catch (...) {
    impl->footer.reset();
  }
  return impl;
}

bool in_date_range(std::int64_t s) {
  // Years -30000..30000 stay inside what the date library's civil types hold.
  constexpr std::int64_t kLimit = 30000LL * 366 * 86400;
  // The limit is 948'672'000'000 seconds, a little over 30'000 years on either side of 1970. It
  // also keeps the offset arithmetic in the callers far from int64 overflow.
  return s > -kLimit && s < kLimit;
}

}  // namespace

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Impl>, std::less<>> cache;
  // The lock is held during load as well, so two threads cannot load the same zone at once. An
  // unknown name is looked up again on every call.
  std::lock_guard lock(mutex);
  // Only zones that exist are kept: names come from outside.
  auto it = cache.find(name);
  if (it == cache.end()) {
    auto impl = load(name);
    if (!impl) return std::nullopt;
    it = cache.emplace(std::string(name), std::move(impl)).first;
  }
  return TimeZone(it->second);
}

std::int64_t TimeZone::offset_at(Instant t) const {
  if (!in_date_range(t.seconds)) return 0;
  if (impl_->footer && t.seconds >= impl_->footer_from) return impl_->footer->offset_at(t.seconds);
  date::sys_seconds s{std::chrono::seconds{t.seconds}};
  try {
    return impl_->zone->get_info(s).offset.count();
  } catch (...) {
    return 0;
  }
}

TimeZone::Resolution TimeZone::resolve_local(std::int64_t local_seconds) const {
  Resolution r;
  if (!in_date_range(local_seconds)) return r;
  date::local_seconds ls{std::chrono::seconds{local_seconds}};
  try {
    // Two days of margin keep every offset of the last period on the footer's side.
    if (impl_->footer && local_seconds - 2 * 86400 >= impl_->footer_from)
      return impl_->footer->resolve_local(local_seconds);
    // Also reached by local times less than two days into the last period, even when there is a
    // footer.
    auto info = impl_->zone->get_info(ls);
    switch (info.result) {
      case date::local_info::unique:
        r.count = 1;
        r.first = local_seconds - info.first.offset.count();
        break;
      case date::local_info::ambiguous:
        r.count = 2;
        r.first = local_seconds - info.first.offset.count();
        r.second = local_seconds - info.second.offset.count();
        if (r.second < r.first) std::swap(r.first, r.second);
        break;
      // A local time that the clocks jump over leaves count at 0.
      default: break;
    }
  } catch (...) {
    r.count = 0;
  }
  return r;
}

}  // namespace qova::base
