#include "platform/rt/flush_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fd.h"

namespace qova::rt {

FlushBehind::FlushBehind(int fd, Options options) : fd_(fd), options_(options) {}

void FlushBehind::wrote(off_t end) {
  const auto step = static_cast<off_t>(options_.step);
  const auto lag = static_cast<off_t>(options_.lag);
  if (end - posted_ < step) return;
  // One flush at a time: the disk flushes a few steps' worth at once while
  // the writes go on into the cache, unless it trails too far behind.
  if (end - flushed_.load() > lag) flushes_.drain();
  if (flushes_.pending() != 0) return;
  posted_ = end;
  flushes_.post([this, end] { flush(end); });
}

void FlushBehind::flush(off_t upto) {
  if (error() != 0) return;
  if (qova::base::retry_eintr([&] { return ::fdatasync(fd_); }) != 0) {
    error_.store(errno != 0 ? errno : EIO, std::memory_order_release);
    return;
  }
  const off_t from = flushed_.load();
  if (options_.drop_flushed_pages) (void)::posix_fadvise(fd_, from, upto - from, POSIX_FADV_DONTNEED);
  flushed_.store(upto);
}

}  // namespace qova::rt
