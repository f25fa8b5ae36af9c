#pragma once
// Keep-awake holds: while a hold exists the system does not go to sleep
// when the user is idle. A hold is one systemd-logind "idle" inhibitor lock
// (mode "block") with a reason text and a time-out; logind has no time-out
// of its own, so each hold carries a timer that lets the lock go when the
// time is up, even if nobody releases it.
//
// The web client takes the "save" hold (`begin_save_keep_awake`, renewed
// every 20 minutes while saves run, `end_save_keep_awake` after the last
// one); the meeting capture makes its own hold with the same KeepAwake.
//
// Without logind (no system bus, or no logind on it) a hold is empty: one
// "[power] " line on standard error, and the caller carries on.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/logind.h"
#include "platform/rt/timer.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::power {

inline constexpr std::string_view kSavePurpose = "save";
inline constexpr std::string_view kSaveReason = "Qova is saving a meeting recording";
inline constexpr double kSaveTimeoutSeconds = 1800.0;

// Where the locks of holds come from: by default an "idle" block lock from
// logind on the system bus. Process-wide; start-up or a test may replace
// it before the first hold is made.
using LockSource = std::function<qova::base::Result<qova::os::logind::Inhibitor>(std::string_view reason)>;
LockSource logind_lock_source(std::string bus_address = {});
void set_lock_source(LockSource source);

// One idle lock with its time-out. It has exactly one owner and cannot be
// copied; the lock is let go exactly once: by release() or the destructor,
// or by the time-out, whichever comes first (after the time-out a release
// does nothing, so an unrelated descriptor that took the number is never
// closed).
class Assertion {
 public:
  // Nothing when the lock cannot be taken (the failure is printed when it
  // is more than "no logind here"), when the reason holds a NUL character,
  // or when the time-out is not a positive number.
  static std::optional<Assertion> prevent_idle_system_sleep(std::string_view reason, double timeout_seconds);

  Assertion(Assertion&&) noexcept = default;
  Assertion& operator=(Assertion&& other) noexcept;
  Assertion(const Assertion&) = delete;
  Assertion& operator=(const Assertion&) = delete;
  ~Assertion() { release(); }

  // Lets the lock go now; a failure prints one "[power] " line.
  void release();
  // True until the lock was released or timed out.
  bool active() const;

  struct Shared;

 private:
  explicit Assertion(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  qova::rt::Timer timer_;
};

// An idle-sleep hold: an Assertion, or nothing when none could be made.
// Making one never fails.
class KeepAwake {
 public:
  // `purpose` names the hold in the failure line ("save", "recording").
  KeepAwake(std::string_view purpose, std::string_view reason, double timeout_seconds);
  bool has_assertion() const { return assertion_.has_value(); }
  bool active() const { return assertion_ && assertion_->active(); }
  void release() {
    if (assertion_) assertion_->release();
  }

 private:
  std::optional<Assertion> assertion_;
};

// The shared slot of the save hold (managed state, registered empty).
struct SaveKeepAwake {
  std::mutex mu;
  std::optional<KeepAwake> slot;
};

// Makes the new hold first and only then releases the one in the slot, so
// renewing leaves no gap.
void begin_save_keep_awake(SaveKeepAwake& state);
// Empties the slot, releasing its hold; with an empty slot nothing happens.
void end_save_keep_awake(SaveKeepAwake& state);

// begin_save_keep_awake, end_save_keep_awake: synchronous, no arguments,
// always null.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::power
