#pragma once
// The journal of run starts beside the task file ("<name>.runs"): one line
// appended for each scheduled run just before its request goes out, so that
// a run's start is kept at once, without rewriting the task file first.
//
// A line reaches the kernel before the request is sent, so it outlives a
// kill or a crash of the process at any point after it; the store's writer
// flushes it to the disk with the next write of the task file. Once a task
// file that holds a start's mark is written, the writer appends a line that
// retires every start up to it (in one flush), so that a later file, which
// no longer has the mark (the run's outcome is in), is never read together
// with a start that would mark it again. The file starts over when it grows
// long and holds no live start.
//
// Lines are one JSON object each: {"seq":N,"task":id,"due":time,"at":time}
// for a start, {"retired":N} for the starts up to N. A torn or unreadable
// line is skipped.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/time.h"

namespace qova_desktop_app_lib::scheduler {

class RunJournal {
 public:
  struct Start {
    std::uint64_t seq = 0;
    std::string task;
    qova::base::Instant due;
    std::string at;  // time text of the start
  };

  explicit RunJournal(std::filesystem::path path) : path_(std::move(path)) {}

  // The starts of the file that were never retired, in file order, and the
  // last sequence number the file holds (0 for none).
  struct Read {
    std::vector<Start> live;
    std::uint64_t last_seq = 0;
  };
  static Read read(const std::filesystem::path& path);

  // Appends the start; the line is in the kernel's hands when this returns.
  qova::base::Result<void> append(const Start& start);
  // Retires every start up to `seq`, flushing the file (and the starts
  // before it) to the disk.
  qova::base::Result<void> retire(std::uint64_t seq);

  const std::filesystem::path& path() const { return path_; }

 private:
  qova::base::Result<void> open_locked();
  qova::base::Result<void> write_locked(const std::string& line);

  const std::filesystem::path path_;
  std::mutex mutex_;
  qova::base::UniqueFd fd_;
  std::uint64_t last_appended_ = 0;
  std::uint64_t retired_ = 0;
  std::uint64_t size_ = 0;  // bytes written since the file was opened or started over
};

}  // namespace qova_desktop_app_lib::scheduler
