#pragma once
// systemd-logind over sd-bus: inhibitor locks and the PrepareForSleep
// notice.
//
// An inhibitor lock is a file descriptor handed out by
// org.freedesktop.login1.Manager.Inhibit; logind keeps the lock for as long
// as some process holds the descriptor open. `Inhibitor` is its single
// owner: it cannot be copied, and the descriptor is closed exactly once, by
// release() or by the destructor, whichever comes first.
//
// Bus addresses: an empty address means the system bus (the
// DBUS_SYSTEM_BUS_ADDRESS variable, else the standard socket); tests pass
// the address of a private bus that runs a fake logind.
//
// Errors carry code kNoBus when the bus cannot be reached and kRefused when
// logind (or whatever answers on the bus) refuses the call.
//
// Threading: every function and object here may be used from any thread;
// one SleepNotices object is used by one thread at a time.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"

namespace qova::os::logind {

inline constexpr std::string_view kNoBus = "NO_BUS";
inline constexpr std::string_view kRefused = "REFUSED";

class Inhibitor {
 public:
  Inhibitor() = default;
  // Takes ownership of `fd` (an open descriptor, or -1 for none).
  explicit Inhibitor(int fd) : fd_(fd) {}
  Inhibitor(Inhibitor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Inhibitor& operator=(Inhibitor&& other) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  // Releases silently; call release() first to see a failure.
  ~Inhibitor();

  bool held() const { return fd_ >= 0; }
  // Closes the descriptor once; later calls do nothing and succeed. The
  // lock is gone even when close() reports an error (Linux frees the
  // descriptor in any case), so the error is for reporting only.
  base::Result<void> release();

 private:
  int fd_ = -1;
};

struct InhibitRequest {
  std::string what;  // "idle", "sleep", "shutdown", ... joined by ":"
  std::string who;   // the application's name
  std::string why;   // shown to the user
  std::string mode;  // "block" or "delay"
};

// One Inhibit call on a connection of its own.
base::Result<Inhibitor> inhibit(const InhibitRequest& request, const std::string& bus_address = {});

// Watches PrepareForSleep with a "sleep" delay lock, so that the system
// waits (up to logind's InhibitDelayMaxSec) until we let it go:
//  - open() subscribes to the signal first and then takes the first delay
//    lock, so no sleep that starts after open() returns goes unseen;
//  - on PrepareForSleep(true) run() calls `will_sleep` and releases the
//    delay lock when it returns;
//  - on PrepareForSleep(false) (the system has woken) it takes a new delay
//    lock, so every later sleep is delayed too.
// A delay lock that cannot be taken is reported through `lock_failed`;
// sleeps are still announced, just not delayed.
class SleepNotices {
 public:
  struct Handlers {
    std::function<void()> will_sleep;
    std::function<void()> woke;                           // optional
    std::function<void(const base::Error&)> lock_failed;  // optional
  };

  static base::Result<std::unique_ptr<SleepNotices>> open(std::string who, std::string why,
                                                          const std::string& bus_address = {});
  ~SleepNotices();
  SleepNotices(const SleepNotices&) = delete;
  SleepNotices& operator=(const SleepNotices&) = delete;

  // Whether a delay lock is held right now.
  bool delay_held() const;

  // Handles bus messages until `stop` is cancelled (returns success) or
  // the connection fails (returns the error, code kNoBus). The handlers run
  // on the calling thread, one at a time; no message is handled while
  // `will_sleep` runs.
  base::Result<void> run(const Handlers& handlers, const rt::CancelToken& stop);

  struct Impl;

 private:
  explicit SleepNotices(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qova::os::logind
