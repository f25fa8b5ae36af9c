#pragma once
// The PulseAudio connection under an audio host (audio_pulse.cpp): one main
// loop with its context, owned by the host's thread, and the few helpers
// its streams share. Not thread-safe; nothing here runs between two
// dispatches of its owner.
//
// A context that fails (the server was stopped or crashed) is replaced:
// its clients let go of what they made on it, and the loop connects again
// every kRetry until the server answers. The streams' timeline (epoch)
// goes on through the loss, so what is recorded after it goes where it
// arrived, the time between being silence.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/os/pulse_library.h"

namespace qova::os::audio::pulse_loop {

// Called once connect_pulse found the library.
inline const pulse::Api& pa() { return *pulse::api(); }

inline constexpr pa_usec_t kReadyWait = 3 * PA_USEC_PER_SEC;
inline constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
// Between two attempts to reach a server, or to open a stream, that went
// away.
inline constexpr pa_usec_t kRetry = 500 * PA_USEC_PER_MSEC;

// The context's last error; "Connection terminated" without a context.
std::string pa_error(pa_context* ctx);

// What lives on a connection: told when it failed, so that it lets go of
// what it made there. It opens its streams again by itself, after a
// dispatch that finds the loop ready on a new connection.
struct LinkClient {
  virtual void lost() = 0;

 protected:
  ~LinkClient() = default;
};

struct Loop {
  pa_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;  // none while the server is away and no connect is under way
  std::string server;         // empty: the library's default
  std::string client_name;
  // The monotonic time (pa_rtclock_now) at position 0 of every stream's
  // timeline: when the host first connected.
  pa_usec_t epoch = 0;
  // Work that follows every dispatch (the system audio taps' clocks, the
  // microphone's placement).
  std::vector<std::function<void()>*> after_dispatch;
  std::vector<LinkClient*> clients;
  bool down = false;         // the context failed and its clients let go of it
  pa_usec_t attempt_at = 0;  // while down: the next connect, or when the current one began

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();
  bool context_good() const;
  bool ready() const;
  // Waits up to `timeout_us` (-1: no limit) for events and runs them.
  bool iterate(int timeout_us);
  // Starts connecting; false when that failed at once.
  bool connect();
  void drop_context();
  // After each dispatch: notices a context that failed, and connects again
  // until one is ready (a connect that hangs is given up after kReadyWait).
  void supervise();
};

// Runs the loop until `done()` or `timeout` has passed.
template <class Pred>
bool wait_for(Loop& loop, pa_usec_t timeout, Pred done) {
  const pa_usec_t deadline = pa().rtclock_now() + timeout;
  while (!done()) {
    const pa_usec_t now = pa().rtclock_now();
    if (now >= deadline) break;
    if (!loop.iterate(static_cast<int>(std::min<pa_usec_t>(deadline - now, PA_USEC_PER_SEC)))) break;
  }
  return done();
}

// Runs the loop until an operation ends; false when the context failed
// first or the server has not answered within kReadyWait.
bool wait_op(Loop& loop, pa_operation* op);

// Record buffering of about one fragment (kFragment) for `spec`.
pa_buffer_attr fragment_attr(const pa_sample_spec& spec);

// A time on the loop's clock as a position at `rate` on its timeline.
inline std::int64_t position(const Loop& loop, pa_usec_t at, unsigned rate) {
  const auto since = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(loop.epoch);
  return since * static_cast<std::int64_t>(rate) / static_cast<std::int64_t>(PA_USEC_PER_SEC);
}

// Hands every readable fragment of `s` to `deliver`; holes are dropped.
template <class F>
void drain_readable(pa_stream* s, F&& deliver) {
  while (pa().stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa().stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data) deliver(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
    pa().stream_drop(s);
  }
}

// Unhooks, disconnects and releases a stream.
void disconnect_stream(pa_stream* s);

}  // namespace qova::os::audio::pulse_loop
