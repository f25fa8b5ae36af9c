/*
 * Pins down the JSON form of a scheduled task: which texts are accepted, and exactly what is
 * written back. Most tests start from one minimal task text, parse it through a shared helper,
 * then change either the text or the parsed task and compare the result. The rest check time
 * formatting, how a next run keeps its original text, and counters at their upper limit. Exact
 * string comparisons make key order and omitted keys part of what is tested.
 */
#include "src/scheduler/model.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::scheduler {
namespace {

namespace base = qova::base;

// Holds only the required keys, with rule before kind and tz before freq, so that a rewrite shows
// reordering. Other tests cut off its final brace to append keys, and FieldRules searches for its
// schedule text literally, so edits here must keep both working.
const char* kRequiredOnly = R"({"id":"0b0e8f5e-4a7e-4f6e-9d3a-1b2c3d4e5f60","title":"Tägliche Übersicht","prompt":"p",)"
                            R"("agentId":"a","orgId":"o","userId":"u",)"
                            R"("schedule":{"rule":{"tz":"UTC","freq":"daily"},"kind":"recurring"},)"
                            R"("enabled":true,"source":"s","devMode":false,)"
                            R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"})";

// A syntax error and a model error come back through the same Result, so a failed read alone does
// not tell which step refused the text.
Result<ScheduledTask> read(std::string_view text) {
  auto j = base::read_json(text);
  if (!j) return std::unexpected(j.error());
  return task_from_json(*j);
}

TEST(TaskModel, RequiredKeysReadAndWriteBackInOrder) {
  auto t = read(kRequiredOnly);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_FALSE(t->model);
  EXPECT_EQ(t->run_count, 0u);
  EXPECT_EQ(t->schema_version, 1u);
  // Absent model, nextRunAt, lastRun and suggestionId are written as null and absent counters as
  // 0, while runStartedAt is left out. The schedule comes back with kind and freq first.
  EXPECT_EQ(base::dump(to_json(*t)),
            R"({"id":"0b0e8f5e-4a7e-4f6e-9d3a-1b2c3d4e5f60","title":"Tägliche Übersicht","prompt":"p",)"
            R"("agentId":"a","model":null,"orgId":"o","userId":"u",)"
            R"("schedule":{"kind":"recurring","rule":{"freq":"daily","tz":"UTC"}},"enabled":true,)"
            R"("nextRunAt":null,"lastRun":null,"suggestionId":null,"runCount":0,"consecutiveFailures":0,)"
            R"("consecutiveClarifications":0,"source":"s","devMode":false,"createdAt":"2025-01-01T00:00:00Z",)"
            R"("updatedAt":"2025-01-01T00:00:00Z","schemaVersion":1})");
}

TEST(TaskModel, FieldRules) {
  std::string base_text = kRequiredOnly;
  base_text.pop_back();
  // Each extra is appended to the minimal task. Counters must fit 32 bits, so 4294967295 reads and
  // 4294967296 does not; 1.0 is refused though it is whole. Null is fine for model but not for
  // runCount or enabled, unknown keys and statuses are accepted, and a repeated title is refused.
  struct C {
    const char* extra;
    bool readable;
  } cases[] = {
      {R"(,"model":null)", true},
      {R"(,"runCount":null)", false},
      {R"(,"runCount":-1)", false},
      {R"(,"runCount":4294967296)", false},
      {R"(,"runCount":4294967295)", true},
      {R"(,"runCount":1.0)", false},
      {R"(,"location":{"x":[1,2]},"notify":true)", true},
      {R"(,"title":"again")", false},
      {R"(,"lastRun":{"at":"x"})", false},
      {R"(,"lastRun":{"status":"odd","at":"x","summary":null,"needsApproval":false})", true},
      {R"(,"schedule":{"kind":"Once","runAt":"x"})", false},
      {R"(,"schedule":{"runAt":"x","kind":"once"})", true},
      {R"(,"schedule":{"kind":"recurring","rule":{"freq":"Daily","tz":"UTC"}})", false},
      {R"(,"schedule":{"kind":"recurring","rule":{"freq":"daily"}})", false},
      {R"(,"schedule":{"kind":"recurring","rule":{"freq":"weekly","tz":"UTC","byWeekday":[256]}})", false},
      {R"(,"schedule":{"kind":"recurring","rule":{"freq":"weekly","tz":"UTC","atTime":null,"byWeekday":null}})", true},
      {R"(,"enabled":null)", false},
      {R"(,"runStartedAt":null)", true},
      {R"(,"runStartedAt":1)", false},
  };
  for (const auto& c : cases) {
    std::string text = base_text;
    // A second schedule key would be a duplicate, refused like the repeated title; valid schedules
    // would then fail, and bad ones would pass the test for the wrong reason.
    if (std::string_view(c.extra).starts_with(R"(,"schedule")")) {  // in place of the task's own
      const std::string own = R"("schedule":{"rule":{"tz":"UTC","freq":"daily"},"kind":"recurring"},)";
      // The cut includes the trailing comma, so userId and enabled stay properly separated. If the
      // literal no longer matches, find gives npos and erase throws.
      text.erase(text.find(own), own.size());
    }
    text += std::string(c.extra) + "}";
    auto t = read(text);
    EXPECT_EQ(t.has_value(), c.readable) << c.extra << (t ? "" : " -> " + t.error().message);
  }
}

TEST(TaskModel, LastRunWritesOnlyWhatItHolds) {
  std::string text = kRequiredOnly;
  text.pop_back();
  text += R"(,"lastRun":{"needsApproval":false,"summary":null,"status":"odd","at":"x","threadId":"t"}})";
  auto t = read(text);
  ASSERT_TRUE(t) << t.error().message;
  // Unlike the task's own empty fields, a null summary and a false needsApproval are dropped here
  // instead of written, and the keys come out in a fixed order.
  EXPECT_EQ(base::dump(to_json(*t->last_run)), R"({"at":"x","status":"odd","threadId":"t"})");
}

TEST(TaskModel, BothLayoutsRoundTrip) {
  ScheduledTask t = *read(kRequiredOnly);
  RecurrenceRule r;
  r.freq = Freq::weekly;
  r.at_time = "09:00";
  r.by_weekday = std::vector<std::uint8_t>{1, 3};
  r.tz = "Europe/Berlin";
  t.schedule = Recurring{r};
  t.model = "m";
  t.next_run_at = StoredInstant::read("2025-01-01T09:00:00+00:00");
  t.last_run = LastRun{"2025-01-01T00:00:00+00:00", "success", "ok", "task-x", std::nullopt, true, false};
  t.run_count = 7;
  // Runs the same round trip with both indents; the comparison covers the whole task, so a field
  // lost in either layout shows up.
  for (int indent : {-1, 2}) {
    auto back = read(base::dump(to_json(t), indent));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, t);
  }
  std::string pretty = tasks_to_pretty_text({t});
  // Four spaces are two levels of two: the array, then the task object. The list text ends without
  // a newline, and an empty list is just "[]".
  EXPECT_NE(pretty.find("\n    \"title\": \"Tägliche Übersicht\","), std::string::npos) << pretty;
  EXPECT_NE(pretty.back(), '\n');
  EXPECT_EQ(tasks_to_pretty_text({}), "[]");
}

TEST(TaskModel, ARunInFlightIsWrittenLastAndOnlyWhileSet) {
  ScheduledTask t = *read(kRequiredOnly);
  t.run_started_at = "2025-01-01T09:00:00.5+00:00";
  const std::string compact = base::dump(to_json(t));
  EXPECT_TRUE(compact.ends_with(R"("schemaVersion":1,"runStartedAt":"2025-01-01T09:00:00.5+00:00"})")) << compact;
  auto back = tasks_from_text(tasks_to_pretty_text({t}));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->at(0), t);
  // Recording a skipped run clears run_started_at, so the key disappears from the text rather than
  // turning into null.
  record_skipped(t, "2025-01-02T00:00:00+00:00", kInterruptedRecord);
  EXPECT_EQ(base::dump(to_json(t)).find("runStartedAt"), std::string::npos);
}

TEST(TaskModel, TimeText) {
  // The second field is nanoseconds, and the fraction is written with no digits, or 3, 6 or 9,
  // whichever is the shortest that loses nothing: 250'000 ns needs six and gives .000250.
  EXPECT_EQ(time_text(Instant{1735689600, 0}), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(time_text(Instant{1735689600, 250'000'000}), "2025-01-01T00:00:00.250+00:00");
  EXPECT_EQ(time_text(Instant{1735689600, 250'000}), "2025-01-01T00:00:00.000250+00:00");
  EXPECT_EQ(time_text(Instant{1735689600, 1}), "2025-01-01T00:00:00.000000001+00:00");
}

// The next run is read once into its instant and written back as it was
// read, whatever form the text had.
TEST(TaskModel, NextRunIsHeldAsItsInstantAndWrittenAsRead) {
  // 1735722000 is midnight, 1735689600, plus 9 × 3600 seconds. 10:00 at +01:00 is the same moment
  // as 09:00 UTC, so both give that instant while their texts stay different.
  const struct {
    const char* text;
    std::optional<Instant> instant;
  } cases[] = {
      {"2025-01-01T09:00:00+00:00", Instant{1735722000, 0}},
      {"2025-01-01T09:00:00.250+00:00", Instant{1735722000, 250'000'000}},
      {"2025-01-01T09:00:00Z", Instant{1735722000, 0}},
      {"2025-01-01T10:00:00+01:00", Instant{1735722000, 0}},
      {"2025-01-01T09:00:00.5+00:00", Instant{1735722000, 500'000'000}},
      {"not a time", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScheduledTask t = *read(kRequiredOnly);
    auto json = to_json(t);
    json["nextRunAt"] = c.text;
    auto back = read(base::dump(json));
    // Unreadable text still sets next_run_at; only its instant() is empty, so the original words
    // survive being written back.
    ASSERT_TRUE(back && back->next_run_at) << (back ? "" : back.error().message);
    EXPECT_EQ(back->next_run_at->instant(), c.instant);
    EXPECT_EQ(to_json(*back)["nextRunAt"], c.text);
  }
  // Built from an instant there is no earlier text to keep, so the text is generated with a +00:00
  // offset, not Z.
  EXPECT_EQ(StoredInstant(Instant{1735722000, 0}).text(), "2025-01-01T09:00:00+00:00");
}

TEST(TaskModel, CountersSaturate) {
  // Starting one below the maximum, the first increment reaches UINT32_MAX and the second must
  // stay there; plain unsigned addition would wrap to 0.
  std::uint32_t n = UINT32_MAX - 1;
  saturating_increment(n);
  saturating_increment(n);
  EXPECT_EQ(n, UINT32_MAX);
}

}  // namespace
}  // namespace qova_desktop_app_lib::scheduler
