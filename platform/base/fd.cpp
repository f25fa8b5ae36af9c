/*
 * Wraps the read and write system calls so that callers do not see EINTR and, in the whole-buffer
 * calls, need not handle short transfers. Those calls run through transfer_all(), which tells each
 * step how many bytes have already moved. The writers then pass the count to wrote_all() for a yes
 * or no, while the exact readers return it. The reason for a failure is left in errno, so read it
 * before making another call.
 */
#include "platform/base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qova::base {

// The result of close() is dropped; a caller that needs it can pass release() to close_fd(). `fd`
// must not be the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool close_fd(int fd) { return ::close(fd) == 0 || errno == EINTR; }

namespace {

// Whether a transfer_all() of `size` bytes that gave `moved` wrote them all;
// a file that took none of a write has no room for it (ENOSPC).
bool wrote_all(ssize_t moved, std::size_t size) {
  // Must come before the cast below, which would turn -1 into a huge count that passes as
  // complete.
  if (moved < 0) return false;
  if (static_cast<std::size_t>(moved) < size) {
    errno = ENOSPC;
    return false;
  }
  return true;
}

// Bytes asked of one read while reading to the end.
constexpr std::size_t kReadPiece = 64 * 1024;

template <class Bytes>
bool append_to_end(int fd, Bytes& out, std::size_t limit) {
  char buf[kReadPiece];
  for (;;) {
    const ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    const auto got = static_cast<std::size_t>(n);
    // Subtracting avoids got + out.size(), which could wrap; the first test keeps the subtraction
    // itself from wrapping when `out` came in longer than `limit`.
    if (out.size() > limit || got > limit - out.size()) {
      // Fills `out` up to the limit: with limit 10 and 8 bytes held, a read of 5 appends 2 and
      // fails.
      out.insert(out.end(), buf, buf + (limit - std::min(limit, out.size())));
      errno = EFBIG;
      return false;
    }
    out.insert(out.end(), buf, buf + got);
  }
}

}  // namespace

ssize_t read_some(int fd, void* data, std::size_t size) {
  return retry_eintr([&] { return ::read(fd, data, size); });
}

ssize_t write_some(int fd, const void* data, std::size_t size) {
  return retry_eintr([&] { return ::write(fd, data, size); });
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return wrote_all(transfer_all(size, [&](std::size_t done) { return ::write(fd, p + done, size - done); }), size);
}

bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return wrote_all(transfer_all(size,
                                [&](std::size_t done) {
                                  // The offset has to advance by hand: after 100 of 300 bytes at
                                  // offset 50, the next call writes 200 bytes at 150.
                                  return ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
                                }),
                   size);
}

ssize_t read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  return transfer_all(size, [&](std::size_t done) { return ::read(fd, p + done, size - done); });
}

ssize_t pread_exact(int fd, void* data, std::size_t size, off_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  return transfer_all(
      size, [&](std::size_t done) { return ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done)); });
}

bool read_to_end(int fd, std::string& out, std::size_t limit) { return append_to_end(fd, out, limit); }

bool read_to_end(int fd, std::vector<std::uint8_t>& out, std::size_t limit) { return append_to_end(fd, out, limit); }

}  // namespace qova::base
