#pragma once
// The run executor: at most three runs at once (permits served in arrival
// order), up to three attempts with pauses of 30 s and 60 s after passing
// failures, the outcome written into the stored task in one step, then
// "tasks:completed" and "tasks:changed".
//
// A scheduled occurrence is dropped while any run of its task is in
// flight; a run on demand always starts and is counted.
//
// A scheduled run takes its occurrence only when its request's connection
// is up and its bytes are about to go out: the start goes into the store's
// run journal and, in the same step, the task's next run moves on and the
// task is marked in memory; the request then goes out without waiting for
// the task file (the store's writer carries the mark into it behind). A
// process that ends during a burst thus leaves every occurrence whose
// request did not go out still due and unmarked, and the next start
// records only the runs whose requests went out as interrupted. A run
// whose attempts all fail before their request goes out takes its
// occurrence with its outcome. quit() lets no run start from then on.
//
// A run gives its permit back once its outcome is in the store's memory,
// and its events go out once that outcome is on disk (an outcome the store
// could not write is undone there, logged, and sends no event).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
  // `before_send`, when given, is called just before the request goes
  // out; false: the attempt sends nothing and fails.
  std::function<RunAttempt(const ScheduledTask&, const std::string& key, const BeforeSend& before_send)> attempt;
  ApiKeyFn api_key;
  // An error report at level error (an occurrence that could not be taken).
  std::function<void(const std::string&)> report_error;
  // Test hook: called as a scheduled run reaches a named step ("permit":
  // it holds its run permit, its request not made yet).
  std::function<void(std::string_view step)> at_step;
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
  // From now on no scheduled run takes its occurrence or sends its request
  // (one taken and not sent is given back); then waits until the task file
  // holds what the store has. The runs whose requests are out go on while
  // the process does.
  void quit();
  Result<std::string> api_key() const;
  Store& store() { return *options_.store; }

 private:
  void emit(std::string_view event, const ordered_json& payload) const;
  // What a run holds until its outcome is in the store's memory: its run
  // permit.
  struct Held {
    qova::rt::SemaphorePermit run;
    bool on_demand = false;  // its caller waits for the outcome on disk
    void release() { run.release(); }
  };
  // Runs the queued scheduled runs in turn, one permit at a time; at most
  // kRunPermits of them drain at once, so a burst holds no thread per run.
  void drain();
  // Takes the occurrence and journals the start, unless quitting.
  std::optional<Store::Started> start(const std::string& id);
  // A scheduled run's start: taken when its first request is about to go
  // out, or refused there (no longer due, quitting, or not kept).
  struct Scheduled {
    bool started = false;
    bool refused = false;
  };
  RunResult run_with_permit(const ScheduledTask& task, const std::string& api_key, Held& held,
                            Scheduled* scheduled = nullptr);
  void unqueue(const std::string& id);
  RunResult record(const std::string& id, const std::string& status, const std::string& summary_text,
                   const std::optional<std::string>& error, bool clarification, bool approval,
                   const std::function<void(ScheduledTask&)>& counters, Held& held);

  RunnerOptions options_;
  qova::rt::Semaphore permits_{kRunPermits};
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
  // Tasks whose scheduled run waits for its permit, its occurrence not yet
  // taken, in arrival order.
  struct Queued {
    ScheduledTask task;
    std::string api_key;
    std::shared_ptr<InFlightClaim> claim;
  };
  std::mutex queued_mutex_;
  std::set<std::string> queued_;
  std::deque<Queued> queue_;
  std::size_t drainers_ = 0;
  // Quitting, and the runs between taking their occurrence and sending.
  std::mutex quit_mutex_;
  std::condition_variable quit_cv_;
  bool quitting_ = false;
  std::size_t starting_ = 0;
};

}  // namespace qova_desktop_app_lib::scheduler
