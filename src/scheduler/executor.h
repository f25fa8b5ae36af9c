#pragma once
// The run executor: at most three runs at once (permits served in arrival
// order), up to three attempts with pauses of 30 s and 60 s after passing
// failures, the outcome written into the stored task in one step, then
// "tasks:completed" and "tasks:changed".
//
// A scheduled occurrence is dropped while any run of its task is in
// flight; a run on demand always starts and is counted.
//
// A scheduled run takes its occurrence only when it is among the next
// kTakenAhead runs to hold a permit: the task's next run moves on and the
// task is marked with the run's start in one change, and the request goes
// out once that change is on disk. The store's writer joins those changes
// with whatever else waits for it, so a burst of due tasks costs a write
// per few runs, never one per run nor one for the whole burst ahead of
// every run. A process that ends during a burst thus leaves the occurrences
// not taken yet still due, and at most kTakenAhead runs marked, which the
// next start records as interrupted. A run on demand is marked the same way.
//
// A run gives its permit back once its outcome is in the store's memory,
// and its events go out once that outcome is on disk (an outcome the store
// could not write is undone there, logged, and sends no event).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/rt/semaphore.h"
#include "src/scheduler/runner.h"
#include "src/scheduler/store.h"

namespace qova_desktop_app_lib::scheduler {

inline constexpr std::size_t kRunPermits = 3;
// Scheduled runs that may hold their taken occurrence at once: those with a
// permit and as many next in line, whose occurrences are then on disk by
// the time a permit comes free.
inline constexpr std::size_t kTakenAhead = 4 * kRunPermits;
inline constexpr std::size_t kSummaryChars = 160;
inline constexpr std::uint32_t kFailuresBeforeDisable = 5;
inline constexpr const char* kSignedOutRecord = "Signed out \u2014 sign in again";

// The bearer key of the signed-in session, taken afresh for each use.
using ApiKeyFn = std::function<Result<std::string>()>;

// The events a run and the engine send to every window: a run's outcome,
// and "the task list changed".
inline constexpr std::string_view kCompletedEvent = "tasks:completed";
inline constexpr std::string_view kChangedEvent = "tasks:changed";

// Sends an event with its payload to every window; failures are ignored.
using EmitFn = std::function<void(std::string_view event, const ordered_json& payload)>;

struct RunResult {
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  bool needs_clarification = false;
  bool needs_approval = false;
};
ordered_json to_json(const RunResult& result);

class InFlight {
 public:
  // Counts a run of `id`; refused (false) when `exclusive` and one is in flight.
  bool begin(const std::string& id, bool exclusive);
  void end(const std::string& id);
  std::size_t count(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> runs_;
};

// Releases one counted run when dropped.
class InFlightClaim {
 public:
  InFlightClaim(std::shared_ptr<InFlight> table, std::string id) : table_(std::move(table)), id_(std::move(id)) {}
  InFlightClaim(InFlightClaim&&) = default;
  InFlightClaim& operator=(InFlightClaim&&) = delete;
  InFlightClaim(const InFlightClaim&) = delete;
  ~InFlightClaim() {
    if (table_) table_->end(id_);
  }

 private:
  std::shared_ptr<InFlight> table_;
  std::string id_;
};

struct RunnerOptions {
  std::shared_ptr<Store> store;
  EmitFn emit;
  std::optional<qova::net::HttpClient> client;  // needed unless `attempt` is given
  ApiOrigins origins;
  // This computer's zone for one-off tasks; none: looked up at each attempt.
  std::optional<std::string> local_zone;
  // Pauses between attempts; the engine's default sleeps for real.
  std::function<void(std::chrono::seconds)> sleep;
  std::function<Instant()> clock;
  // One attempt; run_task unless a test puts its own.
  std::function<RunAttempt(const ScheduledTask&, const std::string& key)> attempt;
  ApiKeyFn api_key;
  // An error report at level error (an occurrence that could not be taken).
  std::function<void(const std::string&)> report_error;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  explicit Runner(RunnerOptions options);

  InFlightClaim claim_on_demand(const std::string& id);
  // Returns at once; the run's result is dropped. The run takes the task's
  // due occurrence when its turn comes (and ends when it is no longer due
  // then). While another run of the task is in flight, the
  // occurrence is taken and dropped at once, unless it is this very
  // occurrence still waiting for its permit.
  void spawn_run_scheduled(ScheduledTask task, std::string api_key);
  // Waits for the run; the run goes on and is recorded if the caller leaves.
  RunResult run_now(ScheduledTask task, std::string api_key);
  RunResult run_and_record(const ScheduledTask& task, const std::string& api_key);

  const std::shared_ptr<InFlight>& in_flight() const { return in_flight_; }
  // Whether a scheduled run of the task waits for its turn to take its
  // occurrence.
  bool queued(const std::string& id);
  Result<std::string> api_key() const;
  Store& store() { return *options_.store; }

 private:
  void emit(std::string_view event, const ordered_json& payload) const;
  // What a run holds until its outcome is in the store's memory: its run
  // permit, and for a scheduled run its place among those taken ahead.
  struct Held {
    qova::rt::SemaphorePermit run;
    qova::rt::SemaphorePermit ahead;
    void release() {
      run.release();
      ahead.release();
    }
  };
  void run_scheduled(const ScheduledTask& task, const std::string& api_key, std::uint64_t failures_seen);
  RunResult run_with_permit(const ScheduledTask& task, const std::string& api_key, Held& held);
  void unqueue(const std::string& id);
  RunResult record(const std::string& id, const std::string& status, const std::string& summary_text,
                   const std::optional<std::string>& error, bool clarification, bool approval,
                   const std::function<void(ScheduledTask&)>& counters, Held& held);

  RunnerOptions options_;
  qova::rt::Semaphore permits_{kRunPermits};
  qova::rt::Semaphore ahead_{kTakenAhead};
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  // Tasks whose scheduled run waits for its permit, its occurrence not yet taken.
  std::mutex queued_mutex_;
  std::set<std::string> queued_;
  // Occurrences that could not be taken for the disk; the runs queued
  // before one leave theirs due for the next pass.
  std::atomic<std::uint64_t> take_failures_{0};
};

}  // namespace qova_desktop_app_lib::scheduler
