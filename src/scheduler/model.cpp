/*
 * Turns scheduled tasks into JSON and back, one at a time or as the text of a whole list. Writing
 * nests the to_json overloads from list to task to schedule and rule, with keys in a fixed order.
 * Reading starts at tasks_from_text and goes down the same levels: required fields of tasks, rules
 * and last runs land in slots, which are checked and moved into the result after the last field.
 * The first error stops the reading, and outer levels add the task's index or the field's name to
 * it.
 */
#include "src/scheduler/model.h"

#include <fmt/format.h>

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

// Writes UTC as +00:00 instead of Z, so 09:00:00Z becomes 09:00:00+00:00. StoredInstant::read
// compares stored text with this exact spelling, so a change here alters which texts it keeps.
std::string time_text(Instant t) {
  std::string s = base::format_rfc3339(t, base::FractionDigits::Auto, 0);
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
    s += "+00:00";
  }
  return s;
}

// Takes any text without failing. If the parsed instant would be written with the very same
// characters, the instant alone is kept. Otherwise the text is kept too: one ending in Z parses
// but would be written with +00:00, and one that does not parse leaves no instant, only its text.
StoredInstant StoredInstant::read(std::string text) {
  StoredInstant s;
  if (auto at = base::parse_rfc3339(text)) {
    s.at_ = *at;
    if (time_text(*at) == text) return s;
  }
  s.read_ = std::move(text);
  return s;
}

// Replaces the whole last run, so the summary and thread of an earlier run do not linger beside
// the new status. Counters and next_run_at are left to the caller.
void record_skipped(ScheduledTask& task, const std::string& at, std::string reason) {
  LastRun run;
  run.at = at;
  run.status = "skipped";
  run.error = std::move(reason);
  task.last_run = std::move(run);
  task.updated_at = at;
  task.run_started_at.reset();
}

const char* freq_name(Freq f) {
  switch (f) {
    case Freq::daily: return "daily";
    case Freq::weekly: return "weekly";
    case Freq::monthly: return "monthly";
    case Freq::interval: return "interval";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new frequency has no name here.
  return "daily";
}

namespace {

// For keys that are written even when unset, as null; other optional fields leave their key out.
ordered_json opt_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// An object whose keys are known to be distinct, filled in order without
// the key search (and regrowth) of operator[]: lists of many tasks are
// built often.
class Fields {
 public:
  // Callers pass the largest number of keys their object can get, such as 21 for a task with
  // runStartedAt, so the pairs are not moved while they are added. A larger number of keys would
  // still work, at the cost of regrowth.
  explicit Fields(std::size_t n) : object_(ordered_json::object()) { pairs().reserve(n); }
  Fields& add(const char* key, ordered_json value) {
    pairs().emplace_back(key, std::move(value));
    return *this;
  }
  // Moves the object out, so the builder is used up after this call.
  ordered_json take() { return std::move(object_); }

 private:
  using Pairs = std::vector<std::pair<const std::string, ordered_json>>;
  // The object type of nlohmann's ordered_json derives from a vector of pairs, and the cast
  // reaches that base. Its emplace_back looks for no equal key, so a key added twice would appear
  // twice in the output.
  Pairs& pairs() { return static_cast<Pairs&>(object_.get_ref<ordered_json::object_t&>()); }
  ordered_json object_;
};

std::string subject(std::string_view key) { return fmt::format("field `{}`", key); }

base::Error missing(std::string_view key) { return base::Error(fmt::format("missing field `{}`", key)); }

// Null reads as unset, the same as a missing key; any other value has to convert to a string or
// the read fails.
Result<std::optional<std::string>> opt_string(const ordered_json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = QOVA_TRY(base::to_string(v, subject(key)));
  return std::optional<std::string>(std::move(s));
}

// Serves as a check: the callers here drop the pointer, which refers to v itself and not to a
// copy.
Result<const ordered_json*> object_of(const ordered_json& v, std::string_view what) {
  if (!v.is_object())
    return base::fail(fmt::format("{} must be a JSON object, but it is {}", what, base::describe_json(v)));
  return &v;
}

Result<void> read_text(const ordered_json& v, std::string_view key, std::optional<std::string>& out) {
  // out is written after the conversion has succeeded, so a failed read leaves it as it was.
  auto s = QOVA_TRY(base::to_string(v, subject(key)));
  out = std::move(s);
  return {};
}
Result<void> read_opt_text(const ordered_json& v, std::string_view key, std::optional<std::string>& out) {
  auto s = QOVA_TRY(opt_string(v, key));
  out = std::move(s);
  return {};
}
Result<void> read_flag(const ordered_json& v, std::string_view key, std::optional<bool>& out) {
  auto b = QOVA_TRY(base::to_bool(v, subject(key)));
  out = b;
  return {};
}

// A required field: set once, checked at the end.
template <class T>
struct Slot {
  // Empty means the key was not seen, which a plain string or bool could not tell apart from empty
  // text or false.
  std::optional<T> value;
};

template <class T>
Result<void> need(const Slot<T>& slot, std::string_view key) {
  if (!slot.value) return std::unexpected(missing(key));
  return {};
}

}  // namespace

ordered_json to_json(const RecurrenceRule& rule) {
  Fields o(6);
  o.add("freq", freq_name(rule.freq));
  if (rule.at_time) o.add("atTime", *rule.at_time);
  // An empty list is written as an empty array and reads back as one, distinct from an unset list,
  // which has no key.
  if (rule.by_weekday) {
    ordered_json days = ordered_json::array();
    for (auto d : *rule.by_weekday) days.push_back(d);
    o.add("byWeekday", std::move(days));
  }
  if (rule.by_monthday) o.add("byMonthday", *rule.by_monthday);
  if (rule.every_minutes) o.add("everyMinutes", *rule.every_minutes);
  o.add("tz", rule.tz);
  return o.take();
}

ordered_json to_json(const Schedule& schedule) {
  Fields o(2);
  // kind decides which second key follows, the same pairing that schedule_from_json expects.
  if (auto* once = std::get_if<Once>(&schedule))
    o.add("kind", "once").add("runAt", once->run_at);
  else
    o.add("kind", "recurring").add("rule", to_json(std::get<Recurring>(schedule).rule));
  return o.take();
}

ordered_json to_json(const LastRun& run) {
  Fields o(7);
  o.add("at", run.at).add("status", run.status);
  if (run.summary) o.add("summary", *run.summary);
  if (run.thread_id) o.add("threadId", *run.thread_id);
  if (run.error) o.add("error", *run.error);
  // The flags are written only when true. last_run_from_json takes a missing flag as false, so
  // nothing is lost on the way back.
  if (run.needs_clarification) o.add("needsClarification", true);
  if (run.needs_approval) o.add("needsApproval", true);
  return o.take();
}

ordered_json to_json(const ScheduledTask& t) {
  Fields o(21);
  o.add("id", t.id)
      .add("title", t.title)
      .add("prompt", t.prompt)
      .add("agentId", t.agent_id)
      .add("model", opt_text(t.model))
      .add("orgId", t.org_id)
      .add("userId", t.user_id)
      .add("schedule", to_json(t.schedule))
      .add("enabled", t.enabled)
      .add("nextRunAt", t.next_run_at ? ordered_json(t.next_run_at->text()) : ordered_json(nullptr))
      .add("lastRun", t.last_run ? to_json(*t.last_run) : ordered_json(nullptr))
      .add("suggestionId", opt_text(t.suggestion_id))
      .add("runCount", t.run_count)
      .add("consecutiveFailures", t.consecutive_failures)
      .add("consecutiveClarifications", t.consecutive_clarifications)
      .add("source", t.source)
      .add("devMode", t.dev_mode)
      .add("createdAt", t.created_at)
      .add("updatedAt", t.updated_at)
      .add("schemaVersion", t.schema_version);
  // Left out when unset, unlike model or nextRunAt, which are written as null.
  if (t.run_started_at) o.add("runStartedAt", *t.run_started_at);
  return o.take();
}

ordered_json to_json(const std::vector<ScheduledTask>& tasks) {
  ordered_json a = ordered_json::array();
  a.get_ref<ordered_json::array_t&>().reserve(tasks.size());
  for (const auto& t : tasks) a.push_back(to_json(t));
  return a;
}

Result<RecurrenceRule> rule_from_json(const ordered_json& value) {
  QOVA_TRY(object_of(value, "the recurrence rule"));
  RecurrenceRule rule;
  Slot<Freq> freq;
  Slot<std::string> tz;
  // Keys may come in any order, and unknown ones are passed over. Conversion errors show up inside
  // the loop, so a bad atTime is reported ahead of a missing tz. Whether the optional fields suit
  // the freq is not looked at here.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const ordered_json& v = it.value();
    if (k == "freq") {
      auto s = QOVA_TRY(base::to_string(v, subject(k)));
      if (s == "daily")
        freq.value = Freq::daily;
      else if (s == "weekly")
        freq.value = Freq::weekly;
      else if (s == "monthly")
        freq.value = Freq::monthly;
      else if (s == "interval")
        freq.value = Freq::interval;
      else
        return base::fail(
            fmt::format("unknown variant `{}`, expected one of `daily`, `weekly`, `monthly`, `interval`", s));
    } else if (k == "atTime") {
      auto s = QOVA_TRY(opt_string(v, k));
      rule.at_time = std::move(s);
    } else if (k == "byWeekday") {
      // Null leaves the list unset instead of making it empty.
      if (v.is_null()) continue;
      if (!v.is_array())
        return base::fail(fmt::format("field `byWeekday` must be an array, but it is {}", base::describe_json(v)));
      std::vector<std::uint8_t> days;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The index in the message counts from 0, so a bad second day is named as element 1.
        auto d = QOVA_TRY(base::to_u8(v[i], fmt::format("element {} of `byWeekday`", i)));
        days.push_back(d);
      }
      rule.by_weekday = std::move(days);
    } else if (k == "byMonthday") {
      if (v.is_null()) continue;
      auto d = QOVA_TRY(base::to_u8(v, subject(k)));
      rule.by_monthday = d;
    } else if (k == "everyMinutes") {
      if (v.is_null()) continue;
      auto m = QOVA_TRY(base::to_u32(v, subject(k)));
      rule.every_minutes = m;
    } else if (k == "tz") {
      auto s = QOVA_TRY(base::to_string(v, subject(k)));
      tz.value = std::move(s);
    }
  }
  QOVA_TRY(need(freq, "freq"));
  QOVA_TRY(need(tz, "tz"));
  rule.freq = *freq.value;
  rule.tz = std::move(*tz.value);
  return rule;
}

Result<Schedule> schedule_from_json(const ordered_json& value) {
  QOVA_TRY(object_of(value, "the schedule"));
  // kind is looked up first because it decides which other key is required. A runAt beside the
  // kind recurring is not read, nor is a rule beside once.
  auto kind_it = value.find("kind");
  if (kind_it == value.end()) return std::unexpected(missing("kind"));
  auto kind = QOVA_TRY(base::to_string(*kind_it, "field `kind`"));
  if (kind != "once" && kind != "recurring")
    return base::fail(fmt::format("unknown variant `{}`, expected `once` or `recurring`", kind));
  if (kind == "once") {
    auto at = value.find("runAt");
    if (at == value.end()) return std::unexpected(missing("runAt"));
    // Kept as text: whether it is a valid time is not decided here.
    auto s = QOVA_TRY(base::to_string(*at, "field `runAt`"));
    return Schedule(Once{std::move(s)});
  }
  auto rule_it = value.find("rule");
  if (rule_it == value.end()) return std::unexpected(missing("rule"));
  auto rule = QOVA_TRY(rule_from_json(*rule_it));
  return Schedule(Recurring{std::move(rule)});
}

Result<LastRun> last_run_from_json(const ordered_json& value) {
  QOVA_TRY(object_of(value, "field `lastRun`"));
  LastRun run;
  Slot<std::string> at, status;
  Slot<bool> clarification, approval;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const ordered_json& v = it.value();
    // Starts out as success, so a key that matches no branch passes the check at the end of the
    // loop.
    Result<void> r;
    if (k == "at")
      r = read_text(v, k, at.value);
    else if (k == "status")
      r = read_text(v, k, status.value);
    else if (k == "summary")
      r = read_opt_text(v, k, run.summary);
    else if (k == "threadId")
      r = read_opt_text(v, k, run.thread_id);
    else if (k == "error")
      r = read_opt_text(v, k, run.error);
    else if (k == "needsClarification")
      r = read_flag(v, k, clarification.value);
    else if (k == "needsApproval")
      r = read_flag(v, k, approval.value);
    QOVA_TRY(r);
  }
  // The flags go through slots only to reuse read_flag; they are not required, and a missing one
  // becomes false.
  run.needs_clarification = clarification.value.value_or(false);
  run.needs_approval = approval.value.value_or(false);
  QOVA_TRY(need(at, "at"));
  QOVA_TRY(need(status, "status"));
  run.at = std::move(*at.value);
  run.status = std::move(*status.value);
  return run;
}

namespace {

// The fields a task must have, as they are read.
struct TaskSlots {
  Slot<std::string> id, title, prompt, agent, org, user, source, created, updated;
  Slot<Schedule> schedule;
  Slot<bool> enabled, dev;
};

// Reads the field `k` of a task into its slot or into `t`; a field of no
// known name is left alone.
Result<void> read_task_field(const std::string& k, const ordered_json& v, TaskSlots& s, ScheduledTask& t) {
  auto text = [&](Slot<std::string>& out) { return read_text(v, k, out.value); };
  auto opt = [&](std::optional<std::string>& out) { return read_opt_text(v, k, out); };
  auto flag = [&](Slot<bool>& out) { return read_flag(v, k, out.value); };
  // Counters have no slot and are not required: a missing one keeps the value a new ScheduledTask
  // starts with.
  auto counter = [&](std::uint32_t& out) -> Result<void> {
    out = QOVA_TRY(base::to_u32(v, subject(k)));
    return {};
  };
  if (k == "id") return text(s.id);
  if (k == "title") return text(s.title);
  if (k == "prompt") return text(s.prompt);
  if (k == "agentId") return text(s.agent);
  if (k == "model") return opt(t.model);
  if (k == "orgId") return text(s.org);
  if (k == "userId") return text(s.user);
  if (k == "schedule") {
    auto schedule = schedule_from_json(v);
    // The error is wrapped instead of passed on as it is, so that it says where it arose: a
    // schedule without kind gives "missing field" for kind, preceded by the name of the schedule
    // field.
    if (!schedule) return base::fail(fmt::format("field `schedule`: {}", schedule.error().message));
    s.schedule.value = std::move(*schedule);
    return {};
  }
  if (k == "enabled") return flag(s.enabled);
  if (k == "nextRunAt") {
    std::optional<std::string> text;
    QOVA_TRY(opt(text));
    // Text that is not a time is no error here. The task still reads, StoredInstant keeps the
    // text, and due_by finds the task not due.
    if (text) t.next_run_at = StoredInstant::read(std::move(*text));
    return {};
  }
  if (k == "lastRun") {
    // Null means the task has not run, the counterpart of the null that to_json writes for an
    // unset last run.
    if (v.is_null()) return {};
    auto lr = last_run_from_json(v);
    if (!lr) return base::fail(fmt::format("field `lastRun`: {}", lr.error().message));
    t.last_run = std::move(*lr);
    return {};
  }
  if (k == "suggestionId") return opt(t.suggestion_id);
  if (k == "runCount") return counter(t.run_count);
  if (k == "consecutiveFailures") return counter(t.consecutive_failures);
  if (k == "consecutiveClarifications") return counter(t.consecutive_clarifications);
  if (k == "source") return text(s.source);
  if (k == "devMode") return flag(s.dev);
  if (k == "createdAt") return text(s.created);
  if (k == "updatedAt") return text(s.updated);
  if (k == "schemaVersion") return counter(t.schema_version);
  if (k == "runStartedAt") return opt(t.run_started_at);
  // The field is accepted but not kept, so writing the task again leaves it out.
  return {};
}

// `t` with the fields of `s`, or the first one missing, in the order the
// fields are written.
Result<ScheduledTask> with_required_fields(TaskSlots& s, ScheduledTask t) {
  // The pairs hold pointers to the slots, so checking copies no strings. The order decides which
  // name is reported: a task lacking both title and source is reported for title.
  for (auto [slot, key] : {std::pair{&s.id, "id"},
                           {&s.title, "title"},
                           {&s.prompt, "prompt"},
                           {&s.agent, "agentId"},
                           {&s.org, "orgId"},
                           {&s.user, "userId"}})
    QOVA_TRY(need(*slot, key));
  QOVA_TRY(need(s.schedule, "schedule"));
  QOVA_TRY(need(s.enabled, "enabled"));
  QOVA_TRY(need(s.source, "source"));
  QOVA_TRY(need(s.dev, "devMode"));
  for (auto [slot, key] : {std::pair{&s.created, "createdAt"}, {&s.updated, "updatedAt"}}) QOVA_TRY(need(*slot, key));
  // Moving starts after the last check, so each slot read from here on is known to hold a value.
  // The slots are left emptied of their text and should not be read again.
  t.id = std::move(*s.id.value);
  t.title = std::move(*s.title.value);
  t.prompt = std::move(*s.prompt.value);
  t.agent_id = std::move(*s.agent.value);
  t.org_id = std::move(*s.org.value);
  t.user_id = std::move(*s.user.value);
  t.schedule = std::move(*s.schedule.value);
  t.enabled = *s.enabled.value;
  t.source = std::move(*s.source.value);
  t.dev_mode = *s.dev.value;
  t.created_at = std::move(*s.created.value);
  t.updated_at = std::move(*s.updated.value);
  return t;
}

}  // namespace

Result<ScheduledTask> task_from_json(const ordered_json& value) {
  QOVA_TRY(object_of(value, "a task"));
  ScheduledTask t;
  TaskSlots slots;
  // A field that cannot be read ends the loop at once, so it is reported ahead of any missing
  // field.
  for (auto it = value.begin(); it != value.end(); ++it) QOVA_TRY(read_task_field(it.key(), it.value(), slots, t));
  return with_required_fields(slots, std::move(t));
}

std::string tasks_to_pretty_text(const std::vector<ScheduledTask>& tasks) { return base::dump(to_json(tasks), 2); }

Result<std::vector<ScheduledTask>> tasks_from_text(std::string_view text) {
  auto doc = QOVA_TRY(base::read_json(text));
  // An empty array is a valid file and gives an empty list; a single task object outside an array
  // is refused.
  if (!doc.is_array())
    return base::fail(fmt::format("the task file must hold a JSON array, but it holds {}", base::describe_json(doc)));
  std::vector<ScheduledTask> tasks;
  tasks.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto t = task_from_json(doc[i]);
    // One unreadable task fails the whole list instead of being left out, so a caller cannot take
    // a shortened list for the full one. Indexes count from 0: a third task without a title is
    // reported as task 2.
    if (!t) return base::fail(fmt::format("task {}: {}", i, t.error().message));
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

}  // namespace qova_desktop_app_lib::scheduler
