#include "platform/rt/fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace qova::rt {

namespace {
// Without an eventfd (descriptor limit reached) the token is checked at
// this interval instead.
constexpr int kFallbackSliceMs = 10;
}  // namespace

WaitStatus wait_fd(int fd, short events, const CancelToken& token, Deadline deadline) {
  if (fd < 0) return WaitStatus::ready;  // nothing to wait for; the I/O call reports it
  const int cancel_fd = token.event_fd();
  for (;;) {
    if (token.cancelled()) return WaitStatus::cancelled;
    int timeout = poll_timeout_ms(deadline);
    if (cancel_fd < 0 && (timeout < 0 || timeout > kFallbackSliceMs)) timeout = kFallbackSliceMs;
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOMEM: the kernel is short of memory; try again shortly.
      token.sleep_for(std::chrono::milliseconds(1));
      if (expired(deadline)) return WaitStatus::timed_out;
      continue;
    }
    if (token.cancelled()) return WaitStatus::cancelled;
    if (n > 0 && fds[0].revents != 0) return WaitStatus::ready;
    if (expired(deadline)) return WaitStatus::timed_out;
  }
}

}  // namespace qova::rt
