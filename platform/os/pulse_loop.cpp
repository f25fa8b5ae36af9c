#include "platform/os/pulse_loop.h"

#include <algorithm>

namespace qova::os::audio::pulse_loop {

std::string pa_error(pa_context* ctx) {
  return pa().strerror(ctx ? pa().context_errno(ctx) : PA_ERR_CONNECTIONTERMINATED);
}

Loop::~Loop() {
  if (!ml) return;
  drop_context();
  pa().mainloop_free(ml);
}

bool Loop::context_good() const { return ctx && PA_CONTEXT_IS_GOOD(pa().context_get_state(ctx)); }

bool Loop::ready() const { return ctx && pa().context_get_state(ctx) == PA_CONTEXT_READY; }

bool Loop::iterate(int timeout_us) {
  if (pa().mainloop_prepare(ml, timeout_us) < 0) return false;
  if (pa().mainloop_poll(ml) < 0) return false;
  return pa().mainloop_dispatch(ml) >= 0;
}

bool Loop::connect() {
  ctx = pa().context_new(pa().mainloop_get_api(ml), client_name.c_str());
  if (!ctx) return false;
  return pa().context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void Loop::drop_context() {
  if (!ctx) return;
  pa().context_set_state_callback(ctx, nullptr, nullptr);
  pa().context_set_subscribe_callback(ctx, nullptr, nullptr);
  pa().context_disconnect(ctx);
  pa().context_unref(ctx);
  ctx = nullptr;
}

void Loop::supervise() {
  const pa_usec_t now = pa().rtclock_now();
  if (!down) {
    if (context_good()) return;
    down = true;
    // A copy: a client may leave the list as it lets go.
    for (auto* c : std::vector(clients)) c->lost();
    drop_context();
    attempt_at = now;
  }
  if (ctx) {
    if (ready()) {
      down = false;
      return;
    }
    if (context_good() && now < attempt_at + kReadyWait) return;  // still connecting
    drop_context();
    attempt_at = now + kRetry;
    return;
  }
  if (now < attempt_at) return;
  attempt_at = now;
  if (!connect()) {
    drop_context();
    attempt_at = now + kRetry;
  }
}

bool wait_op(Loop& loop, pa_operation* op) {
  if (!op) return false;
  wait_for(loop, kReadyWait,
           [&] { return pa().operation_get_state(op) != PA_OPERATION_RUNNING || !loop.context_good(); });
  if (pa().operation_get_state(op) == PA_OPERATION_RUNNING) pa().operation_cancel(op);
  bool done = pa().operation_get_state(op) == PA_OPERATION_DONE;
  pa().operation_unref(op);
  return done;
}

pa_buffer_attr fragment_attr(const pa_sample_spec& spec) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa().usec_to_bytes(kFragment, &spec));
  return attr;
}

void disconnect_stream(pa_stream* s) {
  pa().stream_set_read_callback(s, nullptr, nullptr);
  pa().stream_set_state_callback(s, nullptr, nullptr);
  pa().stream_disconnect(s);
  pa().stream_unref(s);
}

}  // namespace qova::os::audio::pulse_loop
