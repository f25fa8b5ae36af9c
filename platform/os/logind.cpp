/*
 * Takes logind inhibitor locks and turns its sleep signal into handler calls, using blocking
 * sd-bus calls and a poll loop. Both entry points connect first and get their lock through the
 * same Inhibit call, which yields a private copy of the descriptor in the reply. For sleep
 * notices, the signal callback only queues its argument; run() empties that queue between bus
 * steps and calls the handlers from there. The delay lock moves through a cycle: taken on opening,
 * released once the sleep handler returns, taken again on waking. Connection trouble ends the
 * loop, while a lock that cannot be taken does not.
 */
#include "platform/os/logind.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace qova::os::logind {
namespace {

using base::Error;
using base::Result;

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// An Inhibit call is answered at once by a working logind; this bounds the
// wait for one that hangs, since callers may sit on the main thread.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

Error no_bus(std::string message) { return Error(kNoBus, std::move(message)); }
Error refused(std::string message) { return Error(kRefused, std::move(message)); }

struct BusDeleter {
  // Queued outgoing messages are written before the connection closes; a plain unref would not
  // flush them.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// sd-bus may allocate the name and message it stores here, so they are freed on every way out of
// the calling function.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// Milliseconds until the bus's next timeout, rounded up and capped at a
// minute; -1 when it has none.
int bus_timeout_ms(sd_bus* bus) {
  std::uint64_t until = 0;
  // A failed query is treated like having no timeout, and poll() then waits on its descriptors
  // alone.
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, so the current time must come
  // from the same clock in the same unit.
  std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
  // With 1,500 microseconds left this gives (1500 + 999) / 1000 = 2 ms. Rounding down to 1 would
  // wake poll() before the timeout is due. A time already past gives 0, and the cap keeps the cast
  // within int.
  return until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
}

// An empty address opens the system bus; any other is connected to by hand. The caller gets sole
// ownership of the connection.
Result<BusPtr> connect(const std::string& address) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
    // Marks the peer as a message bus, so that sd-bus sends the initial Hello and obtains a unique
    // name. sd_bus_open_system() does this itself.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  // Ownership is taken before the result is checked, so a bus that was created but failed a later
  // step is freed too. A null pointer is skipped by unique_ptr.
  BusPtr bus(raw);
  if (r < 0) return std::unexpected(no_bus(fmt::format("The system bus is not reachable: {}.", base::errno_text(-r))));
  return bus;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Names of errors that mean "nobody provides logind here".
bool service_missing(const sd_bus_error& e) {
  return sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
         sd_bus_error_has_name(&e, "org.freedesktop.DBus.Error.ServiceUnknown");
}

Result<Inhibitor> call_inhibit(sd_bus* bus, const InhibitRequest& req) {
  // The texts are passed as C strings below, so an embedded NUL would silently cut them short:
  // "a\0b" would arrive as "a".
  if (has_nul(req.what) || has_nul(req.who) || has_nul(req.why) || has_nul(req.mode))
    return std::unexpected(refused("The inhibitor's texts may not contain a NUL character."));
  sd_bus_message* raw_call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw_call, kService, kPath, kManager, "Inhibit");
  MessagePtr call(raw_call);
  if (r >= 0)
    r = sd_bus_message_append(call.get(), "ssss", req.what.c_str(), req.who.c_str(), req.why.c_str(), req.mode.c_str());
  if (r < 0)
    return std::unexpected(refused(fmt::format("The Inhibit call could not be built: {}.", base::errno_text(-r))));
  BusError error;
  sd_bus_message* raw_reply = nullptr;
  r = sd_bus_call(bus, call.get(), kCallTimeoutUsec, &error.e, &raw_reply);
  MessagePtr reply(raw_reply);
  if (r < 0) {
    if (!sd_bus_error_is_set(&error.e))
      return std::unexpected(no_bus(fmt::format("The system bus connection failed: {}.", base::errno_text(-r))));
    std::string text = fmt::format("{}: {}", error.e.name, error.e.message ? error.e.message : "no message");
    // An absent logind is reported as kNoBus even though the bus itself answered; other named
    // errors become kRefused.
    if (service_missing(error.e))
      return std::unexpected(no_bus("logind is not running on the system bus (" + text + ")."));
    return std::unexpected(refused(text));
  }
  int fd = -1;
  r = sd_bus_message_read(reply.get(), "h", &fd);
  if (r < 0)
    return std::unexpected(
        refused(fmt::format("logind answered Inhibit without a descriptor: {}.", base::errno_text(-r))));
  // The message owns `fd`; ours is a copy that outlives it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The copy is numbered 3 or higher, clear of the standard streams, and is closed on exec so that
  // a child program cannot prolong the lock. The message's own descriptor is closed when `reply`
  // goes out of scope, leaving this copy to hold the lock.
  if (own < 0)
    return std::unexpected(
        refused(fmt::format("The inhibitor descriptor could not be kept: {}.", base::errno_text(errno))));
  return Inhibitor(own);
}

}  // namespace

// ------------------------------------------------------------- Inhibitor

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose the lock. Otherwise the lock
  // held so far is released before the new one is adopted.
  if (this != &other) {
    (void)release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Inhibitor::~Inhibitor() { (void)release(); }

Result<void> Inhibitor::release() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;  // never closed twice, even when close() fails
  if (::close(fd) != 0) return base::fail(fmt::format("Closing the inhibitor failed: {}.", base::errno_text(errno)));
  return {};
}

Result<Inhibitor> inhibit(const InhibitRequest& request, const std::string& bus_address) {
  // The connection closes on return, but the lock stays, since it is tied to the descriptor and
  // not to the bus client.
  auto bus = QOVA_TRY(connect(bus_address));
  return call_inhibit(bus.get(), request);
}

// ---------------------------------------------------------- SleepNotices

struct SleepNotices::Impl {
  // Declared first and therefore destroyed last, after the destructor body has dropped the match
  // slot.
  BusPtr bus;
  sd_bus_slot* match = nullptr;
  std::string who;
  std::string why;
  Inhibitor delay;
  // Kept from open(), where no handlers exist yet, until run() can report it.
  std::optional<Error> first_lock_error;
  std::vector<bool> signals;  // PrepareForSleep arguments not yet handled

  ~Impl() {
    if (match) sd_bus_slot_unref(match);
  }

  Result<void> take_delay() {
    // The new lock is obtained before `delay` is assigned, so a failed call leaves the current
    // lock untouched.
    auto lock = QOVA_TRY(call_inhibit(bus.get(), {"sleep", who, why, "delay"}));
    delay = std::move(lock);
    return {};
  }

  // Runs inside sd_bus_process(), so it only records the argument. Handlers called from here would
  // run, and make new bus calls, in the middle of a dispatch.
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;  // not the signal logind sends
    self->signals.push_back(start != 0);
    return 0;
  }
};

SleepNotices::SleepNotices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SleepNotices::~SleepNotices() = default;

Result<std::unique_ptr<SleepNotices>> SleepNotices::open(std::string who, std::string why,
                                                         const std::string& bus_address) {
  auto bus = QOVA_TRY(connect(bus_address));
  auto impl = std::make_unique<Impl>();
  // The match below stores the raw Impl pointer as its userdata. Impl lives on the heap and never
  // moves, so the pointer stays valid when the unique_ptr is handed on.
  impl->bus = std::move(bus);
  impl->who = std::move(who);
  impl->why = std::move(why);
  // The sender is logind's well-known name: the bus daemon then delivers
  // only signals that its owner sent, so another client cannot fake a sleep.
  int r = sd_bus_match_signal(impl->bus.get(), &impl->match, kService, kPath, kManager, "PrepareForSleep",
                              &Impl::on_signal, impl.get());
  if (r < 0)
    return std::unexpected(
        no_bus(fmt::format("The PrepareForSleep signal could not be subscribed to: {}.", base::errno_text(-r))));
  if (auto lock = impl->take_delay(); !lock) {
    // Without a bus or logind no notice could arrive, so opening fails. A refused lock only costs
    // the delay, and the watch goes on.
    if (lock.error().code == kNoBus) return std::unexpected(lock.error());
    impl->first_lock_error = lock.error();
  }
  return std::unique_ptr<SleepNotices>(new SleepNotices(std::move(impl)));
}

bool SleepNotices::delay_held() const { return impl_->delay.held(); }

Result<void> SleepNotices::run(const Handlers& handlers, const rt::CancelToken& stop) {
  Impl& s = *impl_;
  // Reported once: the error is cleared, so a second run() does not repeat it.
  if (s.first_lock_error) {
    if (handlers.lock_failed) handlers.lock_failed(*s.first_lock_error);
    s.first_lock_error.reset();
  }
  while (!stop.cancelled()) {
    int r = sd_bus_process(s.bus.get(), nullptr);
    if (r < 0)
      return std::unexpected(no_bus(fmt::format("The system bus connection was lost: {}.", base::errno_text(-r))));
    std::vector<bool> pending;
    // Swapping leaves an empty queue for the next dispatch and lets the handlers run over a list
    // that nothing else changes.
    pending.swap(s.signals);
    for (bool start : pending) {
      if (start) {
        // The destructor releases the lock at the end of this block, even when will_sleep throws;
        // a lock left held would keep the system waiting.
        struct ReleaseAfter {
          Inhibitor& lock;
          ~ReleaseAfter() { (void)lock.release(); }
        } release{s.delay};
        if (handlers.will_sleep) handlers.will_sleep();
      } else {
        // A wake notice can come while the lock is still held, for instance with no sleep notice
        // before it; a second lock is not needed then.
        if (!s.delay.held()) {
          if (auto lock = s.take_delay(); !lock && handlers.lock_failed) handlers.lock_failed(lock.error());
        }
        if (handlers.woke) handlers.woke();
      }
    }
    if (r > 0) continue;  // more may be queued

    int events = sd_bus_get_events(s.bus.get());
    if (events < 0)
      return std::unexpected(no_bus(fmt::format("The system bus connection was lost: {}.", base::errno_text(-events))));
    // The second descriptor wakes the wait on cancellation. The returned events are not examined,
    // because the loop rechecks `stop` and lets sd-bus process whatever is ready.
    pollfd fds[2] = {{sd_bus_get_fd(s.bus.get()), static_cast<short>(events), 0}, {stop.event_fd(), POLLIN, 0}};
    // The timeout is taken again after an interruption.
    if (base::retry_eintr([&] { return ::poll(fds, 2, bus_timeout_ms(s.bus.get())); }) < 0)
      return std::unexpected(no_bus(fmt::format("Waiting on the system bus failed: {}.", base::errno_text(errno))));
  }
  return {};
}

}  // namespace qova::os::logind
