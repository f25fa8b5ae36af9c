// Brings a file that is being written in order to the disk while its
// writes go on, so that the flush that commits it finds little left.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/base/staged_file.h"
#include "platform/rt/blocking.h"

namespace qova::rt {

class FlushBehind final : public base::FlushHook {
 public:
  struct Options {
    // A flush (fdatasync, on a queue of its own) starts once this many
    // bytes were written since the last one started, if none is running.
    std::uint64_t step = 16u << 20;
    // Bytes the flushes may trail the writes by: beyond that the writer
    // waits for them, so the final flush has at most this much to do.
    std::uint64_t lag = 64u << 20;
    // Clean pages of a file that will not be read again are not worth
    // keeping: the next writes reuse them instead of taking fresh ones.
    bool drop_flushed_pages = false;
  };

  FlushBehind(int fd, Options options);
  // Waits for the flushes started.
  ~FlushBehind() override = default;
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // Called by the file's one writer after each write: the bytes before
  // `end` are written.
  void wrote(off_t end) override;
  // Waits for the flushes started so far.
  void drain() const override { flushes_.drain(); }
  // The errno of the first failed flush, or 0. A flush takes a writeback
  // error off the descriptor, so the final fsync would no longer see it:
  // the file must be failed on this.
  int error() const override { return error_.load(std::memory_order_acquire); }

 private:
  void flush(off_t upto);

  const int fd_;
  const Options options_;
  std::atomic<int> error_{0};
  off_t posted_ = 0;               // a flush was started for the bytes before this
  std::atomic<off_t> flushed_{0};  // on the disk before this
  SerialQueue flushes_;            // last: it goes first, waiting for its flushes
};

}  // namespace qova::rt
