#pragma once
// File descriptors: one owning handle, the EINTR retry, single reads and
// writes that retry it, and the loops that read or write a whole buffer.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qova::base {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Closes `fd`. False (errno set) on a failure; an EINTR counts as closed, as
// Linux has let go of the descriptor by then.
bool close_fd(int fd);

// Calls `f` again while it fails with EINTR; gives its last result.
template <class F>
auto retry_eintr(F f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// True for the failures after which the same call may go through when made
// again: interrupted by a signal, or EAGAIN/EWOULDBLOCK on a non-blocking
// descriptor. For loops that wait for readiness (and a cancellation) before
// each try, where making the call again at once would skip that wait.
inline bool retryable(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

// Calls `step(done)`, one system call that moves the bytes from `done` on,
// until `size` bytes went, a call moved none or one failed; an interrupted
// call is made again. Gives the count moved (less than `size` only after a
// call that moved none), or -1 (errno set) on a failure.
template <class Step>
ssize_t transfer_all(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = retry_eintr([&] { return step(done); });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// One read or write, made again while interrupted: the count, which may be
// less than `size` (0 from a read at the end of the file), or -1 (errno
// set; EAGAIN on a non-blocking descriptor that is not ready).
ssize_t read_some(int fd, void* data, std::size_t size);
ssize_t write_some(int fd, const void* data, std::size_t size);

// Writes all `size` bytes, going on after short writes and EINTR. False
// (errno set) on a failure; a write that takes nothing fails with ENOSPC.
bool write_all(int fd, const void* data, std::size_t size);
// The same at `offset`, not moving the file position.
bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset);

// Reads until `size` bytes came or the file ended, going on after short
// reads and EINTR. Gives the count read (less than `size` only at the end of
// the file), or -1 (errno set) on a failure.
ssize_t read_exact(int fd, void* data, std::size_t size);
// The same from `offset`, not moving the file position.
ssize_t pread_exact(int fd, void* data, std::size_t size, off_t offset);

// Appends what is left of the file to `out` until its end. False (errno set)
// on a failure, or with EFBIG once `out` would pass `limit` bytes; `out`
// then holds what was read.
bool read_to_end(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());
bool read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace qova::base
