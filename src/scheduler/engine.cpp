/*
 * Runs the scheduler loop: pass starts or records the due tasks, until_next works out the
 * following wait, and run_loop alternates the two until cancelled. Both read the active user's
 * file afresh and work on a snapshot of the store, so a change of user or task takes effect at the
 * next pass.
 */
#include "src/scheduler/engine.h"

#include <algorithm>
#include <utility>

#include "platform/base/atomic_file.h"
#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/base/white_space.h"
#include "src/scheduler/next_run.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;
namespace rt = qova::rt;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::scheduler";
}  // namespace

// A file that cannot be read, is not valid UTF-8 or is blank counts as no active user, and then no
// task is due.
std::optional<std::string> read_active_user(const std::filesystem::path& path) {
  auto text = base::read_file(path, 1 << 20);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view id = base::trim_unicode_white_space(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

namespace {

std::optional<Instant> next_of(const ScheduledTask& t) {
  if (!t.next_run_at) return std::nullopt;
  return t.next_run_at->instant();
}

bool belongs(const ScheduledTask& t, const std::optional<std::string>& user) {
  return user && t.enabled && t.user_id == *user;
}

}  // namespace

namespace {
bool is_due(const ScheduledTask& t, const std::optional<std::string>& user, Instant now) {
  if (!belongs(t, user)) return false;
  auto at = next_of(t);
  // A next run equal to now is already due.
  return at && *at <= now;
}
}  // namespace

std::vector<std::string> due_tasks(const std::vector<ScheduledTask>& tasks, const std::optional<std::string>& user,
                                   Instant now) {
  std::vector<std::string> ids;
  for (const auto& t : tasks)
    if (is_due(t, user, now)) ids.push_back(t.id);
  return ids;
}

// A one-off task has a day and other recurring rules two hours. An interval has its own length, up
// to an hour: 15 minutes give 900 s, 240 minutes give 3600 s. The cap comes before the
// multiplication, so a huge interval cannot overflow.
std::chrono::seconds grace_period(const Schedule& schedule) {
  if (std::holds_alternative<Once>(schedule)) return 86400s;
  const RecurrenceRule& rule = std::get<Recurring>(schedule).rule;
  if (rule.freq == Freq::interval) {
    if (!rule.every_minutes) return 3600s;
    return std::chrono::seconds(std::min<std::int64_t>(*rule.every_minutes, 60) * 60);
  }
  return 7200s;
}

Engine::Engine(EngineOptions options) : options_(std::move(options)) {
  // pass and until_next call the clock unchecked, so it must be set here. The store, runner and
  // wake signal have no default and must be given.
  if (!options_.clock) options_.clock = [] { return base::now(); };
}

void Engine::pass(const rt::CancelToken& token) {
  const Instant now = options_.clock();
  // A missing key does not end the pass yet: next runs are still filled in below.
  auto key = options_.api_key ? options_.api_key(token) : Result<std::string>(base::fail("no key"));
  const auto user = read_active_user(options_.active_user_path);
  Store& store = *options_.store;
  auto changed = [&] {
    if (options_.emit) options_.emit(kChangedEvent, nullptr);
  };

  auto filled = store.backfill_next_runs(now);
  if (!filled) {
    qova::log::error(kLog, "the next runs filled in were not saved: {}", filled.error().message);
    if (options_.report_error)
      options_.report_error("Could not persist scheduled task dates: " + filled.error().message);
    // Nothing is started from dates that could not be saved.
    return;
  }
  bool any_change = *filled > 0;
  std::vector<ScheduledTask> due;
  // The list is held while it is read: a write may replace it meanwhile.
  const auto list = store.snapshot();
  for (const auto& e : *list)
    if (is_due(e->task, user, now)) due.push_back(e->task);
  // The due tasks are left untouched, so a later pass that has a key finds them again.
  if (!key) {
    if (any_change) changed();
    return;
  }
  // An occurrence within its grace period is taken by its run, when the run
  // gets its permit (so a process that ends during a burst leaves those not
  // started yet due); a missed one is taken here with its record, all of
  // them in the writes the store joins.
  const std::string at = time_text(now);
  std::vector<std::pair<std::string, Store::Ticket>> missed;
  for (auto& task : due) {
    // next_of has a value here, since is_due required one. A 15-minute task due at 10:00 still
    // starts at 10:15 but is missed at 10:16.
    const auto lateness = base::nanos_between(*next_of(task), now);
    if (lateness <= std::chrono::nanoseconds(grace_period(task.schedule))) {
      options_.runner->spawn_run_scheduled(std::move(task), *key);
      continue;
    }
    // Its run, started while it was in time, still waits for its turn.
    if (options_.runner->queued(task.id)) continue;
    auto [taken, ticket] = store.consume_due_later(task.id, now, advance_after_fire,
                                                   [&](ScheduledTask& t) { record_skipped(t, at, kMissedRecord); });
    if (taken) missed.emplace_back(task.id, std::move(ticket));
  }
  bool reported = false;
  // Waiting starts only after all missed runs are handed to the store; a wait inside the loop
  // above would make each one its own write.
  for (const auto& [id, ticket] : missed) {
    auto saved = ticket.wait();
    if (saved) {
      any_change = true;
      continue;
    }
    qova::log::error(kLog, "the missed run of task {} was not saved: {}", id, saved.error().message);
    // Every failure is logged, but only the first in a pass is reported.
    if (options_.report_error && !std::exchange(reported, true))
      options_.report_error("Could not persist scheduled task occurrence: " + saved.error().message);
  }
  if (any_change) changed();
}

std::chrono::milliseconds Engine::until_next() const {
  const Instant now = options_.clock();
  const auto user = read_active_user(options_.active_user_path);
  std::optional<Instant> earliest;
  const auto list = options_.store->snapshot();
  for (const auto& e : *list) {
    const ScheduledTask& t = e->task;
    if (!belongs(t, user)) continue;
    auto at = next_of(t);
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (!earliest) return 60s;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(base::nanos_between(now, *earliest));
  // Also covers a negative wait, as when due tasks stay due for want of a key; without this floor
  // the loop would spin.
  if (wait < 1s) return 1s;
  return wait;
}

void Engine::run_loop(const rt::CancelToken& token) {
  while (!token.cancelled()) {
    pass(token);
    if (token.cancelled()) break;
    // A next run three hours away still gives a wait of 60 s, so the loop makes a pass at least
    // that often.
    const auto wait = std::min<std::chrono::milliseconds>(until_next(), 60s);
    options_.wake->wait_until(rt::deadline_after(wait), token);
  }
}

}  // namespace qova_desktop_app_lib::scheduler
