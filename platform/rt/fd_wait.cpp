#include "platform/rt/fd_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qova::rt {

namespace {
// Without an eventfd (descriptor limit reached) the token is checked at
// this interval instead.
constexpr int kFallbackSliceMs = 10;
}  // namespace

WaitStatus wait_fd(int fd, short events, const CancelToken& token, Deadline deadline) {
  if (fd < 0) return WaitStatus::ready;  // nothing to wait for; the I/O call reports it
  pollfd one{fd, events, 0};
  return wait_any(std::span<pollfd>(&one, 1), token, deadline);
}

WaitStatus wait_any(std::span<pollfd> fds, const CancelToken& token, Deadline deadline) {
  const std::size_t count = fds.size();
  // The descriptors and the token's: on the stack for the usual few.
  constexpr std::size_t kOnStack = 8;
  pollfd stack[kOnStack];
  std::vector<pollfd> heap(count + 1 > kOnStack ? count + 1 : 0);
  pollfd* all = heap.empty() ? stack : heap.data();
  const int cancel_fd = token.event_fd();
  for (;;) {
    if (token.cancelled()) return WaitStatus::cancelled;
    int timeout = poll_timeout_ms(deadline);
    if (cancel_fd < 0 && (timeout < 0 || timeout > kFallbackSliceMs)) timeout = kFallbackSliceMs;
    std::copy(fds.begin(), fds.end(), all);
    all[count] = {cancel_fd, POLLIN, 0};
    int n = ::poll(all, static_cast<nfds_t>(cancel_fd >= 0 ? count + 1 : count), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOMEM: the kernel is short of memory; try again shortly.
      token.sleep_for(std::chrono::milliseconds(1));
      if (expired(deadline)) return WaitStatus::timed_out;
      continue;
    }
    if (token.cancelled()) return WaitStatus::cancelled;
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      fds[i].revents = all[i].revents;
      any = any || all[i].revents != 0;
    }
    if (n > 0 && any) return WaitStatus::ready;
    if (expired(deadline)) return WaitStatus::timed_out;
  }
}

}  // namespace qova::rt
