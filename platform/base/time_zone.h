#pragma once
// Zones of the system's IANA time-zone database (/usr/share/zoneinfo).
//
// TimeZone::find looks a name up exactly, case-sensitively, among the
// names the database lists (alias names such as "US/Eastern" included);
// "localtime" is refused, and nothing is opened until the name is found.
// Offsets come from the zone's transitions; past the last transition of
// the zone file, its POSIX rule footer is evaluated (the date library
// alone would read standard time for ever after 2037). A footer that does
// not parse leaves the last transition's offset in force.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/time.h"

namespace qova::base {

class TimeZone {
 public:
  static std::optional<TimeZone> find(std::string_view name);

  // Seconds east of UTC at `t`.
  std::int64_t offset_at(Instant t) const;

  // The instants that show `local` (seconds of local wall-clock time since
  // 1970-01-01T00:00:00) on this zone's clocks: one, two (clocks go back:
  // earlier first) or none (clocks jump over it).
  struct Resolution {
    int count = 0;                       // 0, 1 or 2
    std::int64_t first = 0, second = 0;  // Unix seconds
  };
  Resolution resolve_local(std::int64_t local_seconds) const;

  struct Impl;

 private:
  explicit TimeZone(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qova::base
