#pragma once
// File descriptors: one owning handle, the EINTR retry and the loops that
// write a whole buffer.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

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

// Calls `f` again while it fails with EINTR; gives its last result.
template <class F>
auto retry_eintr(F f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Writes all `size` bytes, going on after short writes and EINTR. False
// (errno set) on a failure; a write that takes nothing fails with ENOSPC.
bool write_all(int fd, const void* data, std::size_t size);
// The same at `offset`, not moving the file position.
bool pwrite_all(int fd, const void* data, std::size_t size, off_t offset);

}  // namespace qova::base
