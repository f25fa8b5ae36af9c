#pragma once
// Scheduled tasks: the task record, its latest outcome and its schedule,
// with their JSON forms.
//
// Records keep declared key order. Reading skips unknown keys, refuses a
// known key given twice, a value of the wrong type or range (null only
// where a field is optional) and a missing required key; an unreadable
// record is never half-kept. The next run is held as an instant (read from
// its text once); the other time texts are kept as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/json.h"
#include "platform/base/time.h"

namespace qova_desktop_app_lib::scheduler {

using qova::base::Instant;
using qova::base::ordered_json;
using qova::base::Result;

enum class Freq { daily, weekly, monthly, interval };

struct RecurrenceRule {
  Freq freq = Freq::daily;
  std::optional<std::string> at_time{};                 // "HH:MM"
  std::optional<std::vector<std::uint8_t>> by_weekday;  // 0 Sunday .. 6 Saturday
  std::optional<std::uint8_t> by_monthday;              // 1..31
  std::optional<std::uint32_t> every_minutes;
  std::string tz;  // IANA zone name
  friend bool operator==(const RecurrenceRule&, const RecurrenceRule&) = default;
};

struct Once {
  std::string run_at;  // RFC 3339 text as given
  friend bool operator==(const Once&, const Once&) = default;
};
struct Recurring {
  RecurrenceRule rule;
  friend bool operator==(const Recurring&, const Recurring&) = default;
};
using Schedule = std::variant<Once, Recurring>;

// Time text: RFC 3339 in UTC with "+00:00", and a fraction of 3, 6 or 9
// digits only when the instant has one.
std::string time_text(Instant t);

// An instant of the task record that the scheduler compares, held as the
// instant. Text read that is not the time text of its instant (another
// offset, "Z", other fraction digits) is kept and written back as read;
// text that does not parse as RFC 3339 is kept with no instant, and is
// never due.
class StoredInstant {
 public:
  StoredInstant() = default;
  explicit StoredInstant(Instant at) : at_(at) {}
  static StoredInstant read(std::string text);

  // None for text that does not parse.
  const std::optional<Instant>& instant() const { return at_; }
  std::string text() const { return read_.empty() && at_ ? time_text(*at_) : read_; }

  friend bool operator==(const StoredInstant&, const StoredInstant&) = default;

 private:
  std::optional<Instant> at_;
  std::string read_;  // the text as read, when it is not time_text(*at_)
};

struct LastRun {
  std::string at;
  std::string status;  // "success", "error" or "skipped"
  std::optional<std::string> summary{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> error{};
  bool needs_clarification = false;
  bool needs_approval = false;
  friend bool operator==(const LastRun&, const LastRun&) = default;
};

struct ScheduledTask {
  std::string id;
  std::string title;
  std::string prompt;
  std::string agent_id;
  std::optional<std::string> model{};
  std::string org_id;
  std::string user_id;
  Schedule schedule;
  bool enabled = true;
  std::optional<StoredInstant> next_run_at{};
  std::optional<LastRun> last_run{};
  std::optional<std::string> suggestion_id{};
  std::uint32_t run_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_clarifications = 0;
  std::string source;
  bool dev_mode = false;
  std::string created_at;
  std::string updated_at;
  std::uint32_t schema_version = 1;
  // When a run of the task started whose outcome is not recorded yet
  // (time text). Written after the other keys and only while set, so a
  // file with no run in flight has exactly the other twenty keys; readers
  // that do not know the key skip it.
  std::optional<std::string> run_started_at{};
  friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

// Adds one, staying at the largest value instead of wrapping.
inline void saturating_increment(std::uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

// Records a skipped run at `at` (time text) with its reason: the last run
// and the time of the change; counters stay as they are.
void record_skipped(ScheduledTask& task, const std::string& at, std::string reason);

// The skip recorded at start-up for a run that was started and never
// finished (the process ended during it).
inline constexpr const char* kInterruptedRecord = "Interrupted: the app closed during this run";

const char* freq_name(Freq f);

ordered_json to_json(const RecurrenceRule& rule);
ordered_json to_json(const Schedule& schedule);
ordered_json to_json(const LastRun& run);
ordered_json to_json(const ScheduledTask& task);
ordered_json to_json(const std::vector<ScheduledTask>& tasks);

Result<RecurrenceRule> rule_from_json(const ordered_json& value);
Result<Schedule> schedule_from_json(const ordered_json& value);
Result<LastRun> last_run_from_json(const ordered_json& value);
Result<ScheduledTask> task_from_json(const ordered_json& value);

// The task file's form: one array of tasks, two spaces per level, "[]"
// when empty, no newline at the end.
std::string tasks_to_pretty_text(const std::vector<ScheduledTask>& tasks);
// Reads that form (any layout); only white space may follow the array.
Result<std::vector<ScheduledTask>> tasks_from_text(std::string_view text);

}  // namespace qova_desktop_app_lib::scheduler
