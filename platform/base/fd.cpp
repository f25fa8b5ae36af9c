#include "platform/base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qova::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool close_fd(int fd) { return ::close(fd) == 0 || errno == EINTR; }

namespace {
// A file that takes none of a write has no room for it.
bool no_progress() {
  errno = ENOSPC;
  return false;
}
}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = retry_eintr([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    if (n == 0) return no_progress();
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = retry_eintr([&] { return ::pwrite(fd, p, size, offset); });
    if (n < 0) return false;
    if (n == 0) return no_progress();
    p += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = retry_eintr([&] { return ::read(fd, p + got, size - got); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pread_exact(int fd, void* data, std::size_t size, off_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = retry_eintr([&] { return ::pread(fd, p + got, size - got, offset + static_cast<off_t>(got)); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool read_to_end(int fd, std::string& out, std::size_t limit) {
  char buf[16384];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return false;
    if (n == 0) return true;
    const auto got = static_cast<std::size_t>(n);
    if (out.size() > limit || got > limit - out.size()) {
      out.append(buf, limit - std::min(limit, out.size()));
      errno = EFBIG;
      return false;
    }
    out.append(buf, got);
  }
}

}  // namespace qova::base
