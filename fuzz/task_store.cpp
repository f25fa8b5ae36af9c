// The scheduled-task file reader: any text gives a task list or a refusal;
// a list read is written back in the file's form and reads to the same
// list, and each task's schedule gives its next runs without failing.
#include <date/tz.h>

#include "fuzz/target.h"
#include "platform/base/time_zone.h"
#include "src/scheduler/model.h"
#include "src/scheduler/next_run.h"
#include "src/scheduler/validate.h"

// Zones are loaded on first use and kept: without loading every one first,
// the same input would take another path the second time it names a zone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const auto& zone : date::get_tzdb().zones) (void)qova::base::TimeZone::find(zone.name());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sched = qova_desktop_app_lib::scheduler;
  auto tasks = sched::tasks_from_text(qova::fuzz::as_text(data, size));
  if (!tasks) {
    QOVA_FUZZ_CHECK(!tasks.error().message.empty());
    return 0;
  }
  auto text = sched::tasks_to_pretty_text(*tasks);
  auto back = sched::tasks_from_text(text);
  QOVA_FUZZ_CHECK(back.has_value());
  QOVA_FUZZ_CHECK(*back == *tasks);
  QOVA_FUZZ_CHECK(sched::tasks_to_pretty_text(*back) == text);
  // 2026-01-01T00:00:00Z and the last second of the year 9999.
  const auto after = sched::Instant::from_unix_seconds(1'767'225'600);
  const auto last = sched::Instant::from_unix_seconds(253'402'300'799);
  for (const auto& task : *tasks) {
    (void)sched::validate_schedule(task.schedule);
    for (auto at : {after, last}) {
      auto next = sched::next_run(task.schedule, at);
      if (!next) continue;
      QOVA_FUZZ_CHECK(*next > at);
      (void)sched::time_text(*next);
      (void)sched::advance_after_fire(task.schedule, *next, next->plus(std::chrono::hours(49)));
    }
  }
  return 0;
}
