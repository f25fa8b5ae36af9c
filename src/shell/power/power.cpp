/*
 * Takes, times out and releases idle-sleep locks, and keeps the one hold used while saving. A
 * LockSource yields the lock, which an Assertion then shares with its time-out callback; KeepAwake
 * wraps that and turns a failure into a printed line. The lock sits in a Shared block whose mutex
 * lets release(), active() and the timer run on different threads. The save commands swap holds in
 * and out of a slot that has a mutex of its own.
 */
#include "src/shell/power/power.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace qova_desktop_app_lib::power {
namespace {

using qova::os::logind::Inhibitor;

// Longer than any hold anyone asks for, short enough for the clock's range.
constexpr double kLongestTimeoutSeconds = 1e9;

std::mutex& source_mutex() {
  static std::mutex mu;
  return mu;
}
LockSource& source_slot() {
  static LockSource source = logind_lock_source();
  return source;
}
// Hands out a copy, so the caller runs the source without source_mutex and a slow bus call does
// not block set_lock_source().
LockSource current_source() {
  std::lock_guard g(source_mutex());
  return source_slot();
}

void print_line(const std::string& line) { std::fprintf(stderr, "[power] %s\n", line.c_str()); }

// The caller holds the mutex that guards this lock. A failed release is printed and not passed on,
// since destructors and the timer have nobody to tell.
void release_locked(Inhibitor& lock) {
  if (auto r = lock.release(); !r) print_line(r.error().message);
}

}  // namespace

struct Assertion::Shared {
  std::mutex mu;
  Inhibitor lock;
};

LockSource logind_lock_source(std::string bus_address) {
  return [address = std::move(bus_address)](std::string_view reason) {
    return qova::os::logind::inhibit({"idle", "Qova", std::string(reason), "block"}, address);
  };
}

void set_lock_source(LockSource source) {
  std::lock_guard g(source_mutex());
  source_slot() = std::move(source);
}

std::optional<Assertion> Assertion::prevent_idle_system_sleep(std::string_view reason, double timeout_seconds) {
  if (reason.find('\0') != std::string_view::npos) return std::nullopt;
  if (!(timeout_seconds > 0)) return std::nullopt;  // also NaN
  auto source = current_source();
  if (!source) return std::nullopt;
  auto lock = source(reason);
  if (!lock) {
    // Refused, or no logind to ask: the reason, then the caller's line.
    print_line("Inhibit failed: " + lock.error().message);
    return std::nullopt;
  }
  // The timer callback captures this block and not the Assertion, so the Assertion can be moved
  // while the timer is pending.
  auto shared = std::make_shared<Shared>();
  shared->lock = std::move(*lock);
  Assertion assertion(shared);
  // Capped before the cast, because a huge or infinite double would overflow the clock's integer
  // count. With nanosecond ticks the cap is 1e18, below the 64-bit limit of about 9.2e18.
  auto seconds = std::chrono::duration<double>(std::min(timeout_seconds, kLongestTimeoutSeconds));
  assertion.timer_ =
      qova::rt::timer_queue().schedule_after(std::chrono::duration_cast<qova::rt::Clock::duration>(seconds), [shared] {
        std::lock_guard g(shared->mu);
        release_locked(shared->lock);
      });
  return assertion;
}

Assertion& Assertion::operator=(Assertion&& other) noexcept {
  if (this != &other) {
    // The hold being overwritten is let go first. The moved-from object ends with a null shared_,
    // so its own release() finds no lock.
    release();
    shared_ = std::move(other.shared_);
    timer_ = std::move(other.timer_);
  }
  return *this;
}

void Assertion::release() {
  // After cancel() the time-out callback is neither running nor to come.
  timer_.cancel();
  if (!shared_) return;
  // Locked only after cancel(): the callback takes this same mutex, so waiting for it with the
  // mutex held could deadlock.
  std::lock_guard g(shared_->mu);
  release_locked(shared_->lock);
}

bool Assertion::active() const {
  if (!shared_) return false;
  std::lock_guard g(shared_->mu);
  return shared_->lock.held();
}

KeepAwake::KeepAwake(std::string_view purpose, std::string_view reason, double timeout_seconds)
    : assertion_(Assertion::prevent_idle_system_sleep(reason, timeout_seconds)) {
  if (!assertion_)
    print_line(fmt::format("couldn't create the {} sleep hold; the system may sleep while it matters", purpose));
}

void begin_save_keep_awake(SaveKeepAwake& state) {
  // Made before state.mu is taken, so the lock request does not hold up another thread that wants
  // the slot.
  KeepAwake fresh(kSavePurpose, kSaveReason, kSaveTimeoutSeconds);
  std::optional<KeepAwake> old;
  {
    std::lock_guard g(state.mu);
    if (state.slot) state.slot->release();
    old.swap(state.slot);
    state.slot.emplace(std::move(fresh));
  }
}

void end_save_keep_awake(SaveKeepAwake& state) {
  std::lock_guard g(state.mu);
  if (!state.slot) return;
  // Declared after the guard, so the hold is destroyed while state.mu is still held.
  std::optional<KeepAwake> taken;
  taken.swap(state.slot);
  taken->release();
}

void register_commands(commands::Table& table) {
  table.add({.name = "begin_save_keep_awake",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto state = QOVA_TRY(call.state<SaveKeepAwake>("state"));
               begin_save_keep_awake(*state);
               return commands::Json(nullptr);
             }});
  table.add({.name = "end_save_keep_awake",
             .lane = commands::Lane::Main,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto state = QOVA_TRY(call.state<SaveKeepAwake>("state"));
               end_save_keep_awake(*state);
               return commands::Json(nullptr);
             }});
}

}  // namespace qova_desktop_app_lib::power
