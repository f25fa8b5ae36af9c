#pragma once
// Waiting for a file descriptor together with a cancellation token and a
// deadline, in one poll().
//
// A cancel wins over readiness that arrives at the same moment. Errors and
// hang-ups on the descriptor count as ready: the read or write that follows
// reports them. EINTR is retried with the time left.
#include <poll.h>

#include <span>

#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"

namespace qova::rt {

WaitStatus wait_fd(int fd, short events, const CancelToken& token, Deadline deadline = kNoDeadline);

// Waits until any of `fds` shows one of its events (each entry's revents is
// set on return), the token is cancelled or the deadline passes.
WaitStatus wait_any(std::span<pollfd> fds, const CancelToken& token, Deadline deadline = kNoDeadline);

inline WaitStatus wait_readable(int fd, const CancelToken& token, Deadline deadline = kNoDeadline) {
  return wait_fd(fd, POLLIN, token, deadline);
}
inline WaitStatus wait_writable(int fd, const CancelToken& token, Deadline deadline = kNoDeadline) {
  return wait_fd(fd, POLLOUT, token, deadline);
}

}  // namespace qova::rt
