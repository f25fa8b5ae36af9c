#pragma once
// The scheduler engine: a loop that, while the application runs, fills in
// missing next runs, takes the due occurrences of the active user's tasks
// and starts their runs (or records them as missed when they are past
// their grace period), then sleeps until the earliest next run - at least
// 1 s, at most 60 s - or until a command wakes it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/rt/cancel.h"
#include "platform/rt/watch.h"
#include "src/scheduler/executor.h"

namespace qova_desktop_app_lib::scheduler {

inline constexpr const char* kMissedRecord = "Missed while the app was closed";

// The engine's wake-up signal. A signal during a wait ends it at once; one
// given during a pass is remembered (once) and ends the next wait.
class SchedulerState {
 public:
  void wake() { signal_.set(std::monostate{}); }
  // Waits until `deadline`, a signal or the cancel; true when signalled.
  bool wait_until(qova::rt::Deadline deadline, const qova::rt::CancelToken& token) {
    return receiver_.changed(token, deadline).has_value();
  }

 private:
  qova::rt::Watch<std::monostate> signal_;
  qova::rt::Watch<std::monostate>::Receiver receiver_ = signal_.subscribe();
};

// The active user id: the file's text trimmed of white space, or none.
std::optional<std::string> read_active_user(const std::filesystem::path& path);
// Ids of the enabled tasks of `user` whose next run parses and is not after `now`.
std::vector<std::string> due_tasks(const std::vector<ScheduledTask>& tasks, const std::optional<std::string>& user,
                                   Instant now);
// How late an occurrence of this schedule may be and still run.
std::chrono::seconds grace_period(const Schedule& schedule);

// The key for a pass; the token ends a refresh when the engine stops.
using PassKeyFn = std::function<Result<std::string>(const qova::rt::CancelToken&)>;

struct EngineOptions {
  std::shared_ptr<Store> store;
  std::filesystem::path active_user_path;
  std::shared_ptr<Runner> runner;
  std::shared_ptr<SchedulerState> wake;
  EmitFn emit;
  PassKeyFn api_key;
  std::function<Instant()> clock;
  // An error report at level error.
  std::function<void(const std::string&)> report_error;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);

  // One pass with the current instant.
  void pass(const qova::rt::CancelToken& token = qova::rt::CancelToken::never());
  // The time to wait before the next pass.
  std::chrono::milliseconds until_next() const;
  // Passes and waits until `token` is cancelled (when the application
  // handle goes away).
  void run_loop(const qova::rt::CancelToken& token);

 private:
  EngineOptions options_;
};

}  // namespace qova_desktop_app_lib::scheduler
