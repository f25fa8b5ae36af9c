#include "platform/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace qova::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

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

}  // namespace qova::base
