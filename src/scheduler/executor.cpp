#include "src/scheduler/executor.h"

#include "platform/base/log.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/pool.h"
#include "platform/rt/timer.h"

namespace qova_desktop_app_lib::scheduler {

namespace rt = qova::rt;

namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::scheduler";
}  // namespace

ordered_json to_json(const RunResult& r) {
  ordered_json o = ordered_json::object();
  o["status"] = r.status;
  if (r.summary) o["summary"] = *r.summary;
  if (r.error) o["error"] = *r.error;
  o["needsClarification"] = r.needs_clarification;
  o["needsApproval"] = r.needs_approval;
  return o;
}

bool InFlight::begin(const std::string& id, bool exclusive) {
  std::lock_guard lock(mutex_);
  std::size_t& n = runs_[id];
  if (exclusive && n > 0) return false;
  ++n;
  return true;
}

void InFlight::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  if (it->second <= 1)
    runs_.erase(it);
  else
    --it->second;
}

std::size_t InFlight::count(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(id);
  return it == runs_.end() ? 0 : it->second;
}

Runner::Runner(RunnerOptions options) : options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](std::chrono::seconds d) { rt::sleep_for(d); };
  if (!options_.clock) options_.clock = [] { return qova::base::now(); };
  if (!options_.attempt && options_.client)
    options_.attempt = [client = *options_.client, origins = options_.origins, zone = options_.local_zone](
                           const ScheduledTask& task, const std::string& key) {
      return run_task(client, origins, task, key, zone ? zone : local_time_zone());
    };
}

void Runner::emit(std::string_view event, const ordered_json& payload) const {
  if (options_.emit) options_.emit(event, payload);
}

Result<std::string> Runner::api_key() const {
  if (!options_.api_key) return qova::base::fail("Sign in to run this task.");
  return options_.api_key();
}

InFlightClaim Runner::claim_on_demand(const std::string& id) {
  in_flight_->begin(id, false);
  return InFlightClaim(in_flight_, id);
}

void Runner::spawn_run_scheduled(ScheduledTask task, std::string api_key) {
  if (!in_flight_->begin(task.id, true)) return;  // another run of this task is going
  auto claim = std::make_shared<InFlightClaim>(in_flight_, task.id);
  rt::spawn([self = shared_from_this(), task = std::move(task), key = std::move(api_key), claim]() mutable {
    self->run_and_record(task, key);
    claim.reset();
  });
}

RunResult Runner::run_now(ScheduledTask task, std::string api_key) {
  auto claim = std::make_shared<InFlightClaim>(claim_on_demand(task.id));
  auto [tx, rx] = rt::Oneshot<RunResult>::make();
  auto sender = std::make_shared<rt::Oneshot<RunResult>::Sender>(std::move(tx));
  rt::spawn([self = shared_from_this(), task = std::move(task), key = std::move(api_key), claim, sender]() mutable {
    sender->send(self->run_and_record(task, key));  // a caller that left is ignored
    claim.reset();
  });
  auto result = rx.receive();
  if (!result) return RunResult{"error", std::nullopt, "Run was interrupted"};
  return std::move(*result);
}

RunResult Runner::record(const std::string& id, const std::string& status, const std::string& summary_text,
                         const std::optional<std::string>& error, bool clarification, bool approval,
                         const std::function<void(ScheduledTask&)>& counters, rt::SemaphorePermit& permit) {
  const std::string at = time_text(options_.clock());
  auto [stored, ticket] = options_.store->patch_later(id, [&](ScheduledTask& t) {
    LastRun run;
    run.at = at;
    run.status = status;
    if (!error) run.summary = summary_text;
    run.thread_id = "task-" + id;
    run.error = error;
    run.needs_clarification = clarification;
    run.needs_approval = approval;
    t.last_run = std::move(run);
    t.updated_at = at;
    if (counters) counters(t);
  });
  // Recorded: the next run may start while this outcome goes to the disk.
  permit.release();
  auto saved = ticket.wait();
  if (!saved) qova::log::error(kLog, "the outcome of a run of task {} was not saved: {}", id, saved.error().message);
  if (saved && stored) {
    const ScheduledTask& task = *stored;
    ordered_json done = ordered_json::object();  // keys in ascending byte order
    done["agentId"] = task.agent_id;
    done["needsApproval"] = approval;
    done["needsClarification"] = clarification;
    done["orgId"] = task.org_id;
    done["status"] = status;
    done["summary"] = summary_text;
    done["taskId"] = task.id;
    done["title"] = task.title;
    done["userId"] = task.user_id;
    emit(kCompletedEvent, done);
    emit(kChangedEvent, nullptr);
  }
  return RunResult{status, error ? std::nullopt : std::optional<std::string>(summary_text), error, clarification,
                   approval};
}

RunResult Runner::run_and_record(const ScheduledTask& task, const std::string& api_key) {
  auto permit = permits_.acquire();  // arrival order; held through retries and recording
  if (!permit) return RunResult{"error", std::nullopt, permit.error().message};
  RunAttempt outcome;
  for (int attempt = 1;; ++attempt) {
    outcome = options_.attempt(task, api_key);
    if (outcome || outcome.error().kind != RunErrorKind::Transient || attempt == 3) break;
    options_.sleep(std::chrono::seconds(30 * attempt));
  }
  const std::string& id = task.id;

  if (!outcome && outcome.error().kind == RunErrorKind::Auth) {
    const std::string at = time_text(options_.clock());
    auto [stored, ticket] =
        options_.store->patch_later(id, [&](ScheduledTask& t) { record_skipped(t, at, kSignedOutRecord); });
    permit->release();
    if (!stored) return RunResult{"error", std::nullopt, outcome.error().message};
    if (auto saved = ticket.wait(); !saved) {
      qova::log::error(kLog, "the signed-out run of task {} was not saved: {}", id, saved.error().message);
      return RunResult{"skipped", std::nullopt, kSignedOutRecord};
    }
    emit(kChangedEvent, nullptr);
    return RunResult{"skipped", std::nullopt, kSignedOutRecord};
  }
  if (!outcome) {
    const std::string message = outcome.error().message;
    const bool counted = outcome.error().kind == RunErrorKind::Failed;
    return record(
        id, "error", message, message, false, false,
        [counted](ScheduledTask& t) {
          if (!counted) return;
          saturating_increment(t.consecutive_failures);
          if (t.consecutive_failures >= kFailuresBeforeDisable) t.enabled = false;
        },
        *permit);
  }
  if (outcome->error && outcome->text.empty())
    return record(id, "error", *outcome->error, *outcome->error, false, false, nullptr, *permit);

  const std::string summary = first_chars(outcome->text, kSummaryChars);
  const bool clarification = needs_clarification(outcome->text, outcome->activity);
  return record(
      id, "success", summary, std::nullopt, clarification, outcome->needs_approval,
      [clarification](ScheduledTask& t) {
        saturating_increment(t.run_count);
        t.consecutive_failures = 0;
        if (clarification)
          saturating_increment(t.consecutive_clarifications);
        else
          t.consecutive_clarifications = 0;
      },
      *permit);
}

}  // namespace qova_desktop_app_lib::scheduler
