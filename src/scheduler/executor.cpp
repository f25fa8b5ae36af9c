/*
 * Carries runs from a request to a stored outcome. Scheduled runs enter through
 * spawn_run_scheduled, wait in queue_ and are worked off by drain; runs on demand go straight to
 * the permits. Both meet in run_with_permit, which makes the attempts and hands the outcome to the
 * store. A claim keeps a task counted in InFlight, while queued_, guarded with queue_ by
 * queued_mutex_, tells a waiting occurrence from one already taken. quit_mutex_ places each start
 * either before or after a quit.
 */
#include "src/scheduler/executor.h"

#include "platform/base/log.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/pool.h"
#include "platform/rt/timer.h"
#include "src/scheduler/next_run.h"

namespace qova_desktop_app_lib::scheduler {

namespace rt = qova::rt;

namespace {
constexpr std::string_view kLog = "qova_desktop_app_lib::scheduler";

// The due moment itself counts: at 09:00:00 a task due at 09:00:00 runs and one due at 09:00:01
// waits. Without a next run, or with stored text that gives no instant, a task is not due.
bool due_by(const ScheduledTask& task, Instant now) {
  if (!task.next_run_at) return false;
  const auto at = task.next_run_at->instant();
  return at && !(now < *at);
}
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
  // A new id gets a zero entry that is raised at once below. A refusal needs a count above zero,
  // so it leaves no empty entry behind.
  std::size_t& n = runs_[id];
  if (exclusive && n > 0) return false;
  ++n;
  return true;
}

void InFlight::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  // The last run removes its entry, so the map holds only ids with runs in flight and the count
  // cannot wrap below zero.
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
  // A given attempt wins over the client. The default one holds its own copies of client, origins
  // and zone and does not refer back to this Runner.
  if (!options_.attempt && options_.client)
    options_.attempt = [client = *options_.client, origins = options_.origins, zone = options_.local_zone](
                           const ScheduledTask& task, const std::string& key, const BeforeSend& before_send) {
      return run_task(client, origins, task, key, zone ? zone : local_time_zone(), before_send);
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
  // Not exclusive, so it cannot refuse and its result needs no check. The claim takes over the
  // count added here.
  in_flight_->begin(id, false);
  return InFlightClaim(in_flight_, id);
}

bool Runner::queued(const std::string& id) {
  std::lock_guard lock(queued_mutex_);
  return queued_.contains(id);
}

void Runner::unqueue(const std::string& id) {
  std::lock_guard lock(queued_mutex_);
  queued_.erase(id);
}

void Runner::spawn_run_scheduled(ScheduledTask task, std::string api_key) {
  if (!in_flight_->begin(task.id, true)) {
    // Another run of this task is going: its occurrence is dropped, unless
    // the run in flight is the one waiting to take it.
    if (!queued(task.id)) (void)options_.store->consume_due_later(task.id, options_.clock(), advance_after_fire);
    return;
  }
  // begin has already counted the run; the claim only takes on the duty to end it. It travels in
  // the queue entry, so the task is in flight while it waits as well as while it runs.
  auto claim = std::make_shared<InFlightClaim>(in_flight_, task.id);
  bool another = false;
  {
    std::lock_guard lock(queued_mutex_);
    // The id is copied before the next line moves the task away.
    queued_.insert(task.id);
    queue_.push_back(Queued{std::move(task), std::move(api_key), std::move(claim)});
    // Five tasks arriving before any drainer finishes start three drainers; the last two entries
    // wait until a drainer comes round again.
    another = drainers_ < kRunPermits;
    drainers_ += another;
  }
  if (another) rt::spawn([self = shared_from_this()] { self->drain(); });
}

void Runner::drain() {
  while (true) {
    auto permit = permits_.acquire();  // arrival order, shared with the runs on demand
    Queued next;
    {
      std::lock_guard lock(queued_mutex_);
      // Finding the queue empty and giving up the drainer's place happen under the lock that
      // guards the push. Done apart, an entry pushed in between could count this drainer as still
      // working and be left waiting.
      if (queue_.empty() || !permit) {
        --drainers_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task as stored now; its occurrence is taken as its request goes out.
    auto task = options_.store->get(next.task.id);
    bool quitting = false;
    {
      std::lock_guard lock(quit_mutex_);
      quitting = quitting_;
    }
    // Quitting, or no longer due (changed or run on demand meanwhile).
    if (quitting || !task || !due_by(*task, options_.clock())) {
      unqueue(next.task.id);
      continue;
    }
    if (options_.at_step) options_.at_step("permit");
    // Not on demand: no caller waits for this outcome, so the drainer moves on without waiting for
    // the disk.
    Held held{std::move(*permit), false};
    Scheduled scheduled;
    run_with_permit(*task, next.api_key, held, &scheduled);
    // Needed when no attempt reached before_send; otherwise the id is already gone and this does
    // nothing.
    unqueue(next.task.id);
  }
}

// Counts itself in starting_ under the lock that guards quitting_, so quit either refuses this
// start or waits for it. The store is called outside that lock, and an empty result makes
// before_send hold the request back.
std::optional<Store::Started> Runner::start(const std::string& id) {
  {
    std::lock_guard lock(quit_mutex_);
    if (quitting_) return std::nullopt;
    ++starting_;
  }
  auto started = options_.store->start_run(id, options_.clock(), advance_after_fire);
  std::lock_guard lock(quit_mutex_);
  --starting_;
  quit_cv_.notify_all();
  if (!started) {
    qova::log::error(kLog, "the start of a run of task {} could not be kept: {}", id, started.error().message);
    if (options_.report_error)
      options_.report_error("Could not persist scheduled task occurrence: " + started.error().message);
    return std::nullopt;
  }
  // Journaled: the request goes out, also when a quit began meanwhile.
  return std::move(*started);
}

void Runner::quit() {
  {
    std::unique_lock lock(quit_mutex_);
    // Set before the wait, so starting_ can only fall from here on. Saving comes after the wait,
    // so that the file includes the starts that were still under way.
    quitting_ = true;
    quit_cv_.wait(lock, [&] { return starting_ == 0; });
  }
  if (auto saved = options_.store->persist(); !saved)
    qova::log::error(kLog, "the scheduled tasks were not saved at quit: {}", saved.error().message);
}

RunResult Runner::run_now(ScheduledTask task, std::string api_key) {
  // Claimed before the spawn, so the task counts as in flight even before the work gets a thread.
  // This call and the spawned work share the claim, and the count falls when the later of them
  // lets go.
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
                         const std::function<void(ScheduledTask&)>& counters, Held& held) {
  const std::string at = time_text(options_.clock());
  // The edit captures by reference, so it has to run before patch_later returns. The callback
  // further down copies what it needs, as it may run after this call has ended.
  auto [stored, ticket] = options_.store->patch_later(id, [&](ScheduledTask& t) {
    LastRun run;
    run.at = at;
    run.status = status;
    // A failed run keeps its text in error alone, though the completed event still carries it as
    // summary.
    if (!error) run.summary = summary_text;
    run.thread_id = "task-" + id;
    run.error = error;
    run.needs_clarification = clarification;
    run.needs_approval = approval;
    t.last_run = std::move(run);
    t.updated_at = at;
    t.run_started_at.reset();
    if (counters) counters(t);
  });
  // Recorded: the next run may start while this outcome goes to the disk;
  // its events go out once it is there.
  held.release();
  ticket.then([self = shared_from_this(), id, stored, status, summary_text, clarification,
               approval](const Result<void>& saved) {
    if (!saved) {
      qova::log::error(kLog, "the outcome of a run of task {} was not saved: {}", id, saved.error().message);
      return;
    }
    if (!stored) return;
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
    self->emit(kCompletedEvent, done);
    self->emit(kChangedEvent, nullptr);
  });
  // The result is ignored here because the callback above already logs a failed save.
  if (held.on_demand) (void)ticket.wait();
  return RunResult{status, error ? std::nullopt : std::optional<std::string>(summary_text), error, clarification,
                   approval};
}

RunResult Runner::run_and_record(const ScheduledTask& task, const std::string& api_key) {
  auto permit = permits_.acquire();  // arrival order; held through retries and recording
  if (!permit) return RunResult{"error", std::nullopt, permit.error().message};
  Held held{std::move(*permit), true};
  return run_with_permit(task, api_key, held);
}

RunResult Runner::run_with_permit(const ScheduledTask& task, const std::string& api_key, Held& held,
                                  Scheduled* scheduled) {
  BeforeSend before_send;
  if (scheduled)
    before_send = [this, scheduled, id = task.id] {
      // A repeated call in the same attempt lets the request go without journaling a second start.
      if (scheduled->started) return true;
      auto started = start(id);
      // The occurrence no longer waits: another one arriving during this run is now dropped
      // instead of spared.
      unqueue(id);
      (started ? scheduled->started : scheduled->refused) = true;
      return scheduled->started;
    };
  RunAttempt outcome;
  for (int attempt = 1;; ++attempt) {
    // Once started, later attempts get no hook, so a run takes one occurrence however many
    // requests it sends.
    outcome = options_.attempt(task, api_key, scheduled && !scheduled->started ? before_send : nullptr);
    // Not started after all: nothing went out, nothing is recorded.
    if (scheduled && scheduled->refused) return RunResult{"skipped", std::nullopt, "Run was not started"};
    if (outcome || outcome.error().kind != RunErrorKind::Transient || attempt == 3) break;
    options_.sleep(std::chrono::seconds(30 * attempt));
  }
  // No request of the run went out: its occurrence is taken with its outcome.
  Store::Edit take_unsent = [](ScheduledTask&) {};
  if (scheduled && !scheduled->started)
    take_unsent = [due = task.next_run_at, now = options_.clock()](ScheduledTask& t) {
      // Only the occurrence this run was meant for is moved on; a next run changed meanwhile keeps
      // its new time.
      if (!due || t.next_run_at != due || !due->instant()) return;
      auto next = advance_after_fire(t.schedule, *due->instant(), now);
      t.next_run_at = next ? std::optional<StoredInstant>(*next) : std::nullopt;
    };
  const std::string& id = task.id;

  // A signed-out run is recorded as skipped and touches no counter, so it brings the task no
  // closer to being disabled.
  if (!outcome && outcome.error().kind == RunErrorKind::Auth) {
    const std::string at = time_text(options_.clock());
    auto [stored, ticket] = options_.store->patch_later(id, [&](ScheduledTask& t) {
      record_skipped(t, at, kSignedOutRecord);
      take_unsent(t);
    });
    held.release();
    if (!stored) return RunResult{"error", std::nullopt, outcome.error().message};
    ticket.then([self = shared_from_this(), id](const Result<void>& saved) {
      if (saved)
        self->emit(kChangedEvent, nullptr);
      else
        qova::log::error(kLog, "the signed-out run of task {} was not saved: {}", id, saved.error().message);
    });
    if (held.on_demand) (void)ticket.wait();
    return RunResult{"skipped", std::nullopt, kSignedOutRecord};
  }
  if (!outcome) {
    const std::string message = outcome.error().message;
    // Only Failed counts towards disabling: at a count of 4, one more makes 5 and turns the task
    // off. A Transient error that used up its attempts is recorded without counting.
    const bool counted = outcome.error().kind == RunErrorKind::Failed;
    return record(
        id, "error", message, message, false, false,
        [counted, &take_unsent](ScheduledTask& t) {
          take_unsent(t);
          if (!counted) return;
          saturating_increment(t.consecutive_failures);
          if (t.consecutive_failures >= kFailuresBeforeDisable) t.enabled = false;
        },
        held);
  }
  // An answer with an error and no text is recorded as an error, with the failure count neither
  // raised nor cleared. An error beside some text goes on to the success case.
  if (outcome->error && outcome->text.empty())
    return record(id, "error", *outcome->error, *outcome->error, false, false, take_unsent, held);

  const std::string summary = first_chars(outcome->text, kSummaryChars);
  // Judged on the whole text, not on the summary cut to 160 characters.
  const bool clarification = needs_clarification(outcome->text, outcome->activity);
  return record(
      id, "success", summary, std::nullopt, clarification, outcome->needs_approval,
      [clarification, &take_unsent](ScheduledTask& t) {
        take_unsent(t);
        saturating_increment(t.run_count);
        // Only failures in a row add up: four failures, a success and another failure leave the
        // count at 1.
        t.consecutive_failures = 0;
        if (clarification)
          saturating_increment(t.consecutive_clarifications);
        else
          t.consecutive_clarifications = 0;
      },
      held);
}

}  // namespace qova_desktop_app_lib::scheduler
