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
//
// The journal is a file of ours in the data folder, worked on through the
// folder's descriptor and never through a link: it is opened with
// O_NOFOLLOW|O_NONBLOCK and kept only when fstat finds a regular file, so a
// link in its place is never written through (nor its missing target made)
// and a FIFO never holds a start, the store's writer or a quit. Whatever
// else stands at its name is set aside to "<name>.corrupt" in the same
// folder, with a log line, and a fresh journal is made. A journal larger
// than its read cap is read line by line all the same (its starts count),
// then set aside and replaced by one that holds only its live starts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

  // The starts of the file that were never retired, in the order of their
  // numbers (of several for one task and due instant, the last), and the
  // last sequence number the file holds (0 for none).
  struct Read {
    std::vector<Start> live;
    std::uint64_t last_seq = 0;
    std::uint64_t retired = 0;  // the highest start retired
  };
  // Reads the journal at `path` as it is, changing nothing (anything but a
  // regular file reads as empty).
  static Read read(const std::filesystem::path& path);
  // Reads this journal at load, setting aside what is not a regular file
  // and, once read, a journal over the read cap (see above). Only the
  // starts of the tasks `known` names are kept (all without it).
  using TaskFilter = std::function<bool(std::string_view task)>;
  Read load(const TaskFilter& known = nullptr);

  // Appends the start; the line is in the kernel's hands when this returns.
  qova::base::Result<void> append(const Start& start);
  // Retires every start up to `seq`, flushing the file (and the starts
  // before it) to the disk.
  qova::base::Result<void> retire(std::uint64_t seq);

  const std::filesystem::path& path() const { return path_; }
  std::string name() const { return path_.filename().string(); }
  std::string aside_name() const { return name() + ".corrupt"; }

 private:
  // The data folder, opened once (made when `create`); -1 when absent.
  qova::base::Result<int> folder_locked(bool create);
  qova::base::Result<void> open_locked();
  qova::base::Result<void> write_locked(const std::string& line);
  // Moves what stands at the journal's name to the aside name; `what` says
  // why, for the log line.
  void set_aside_locked(const char* what);
  // Puts a journal holding only `read`'s live starts in place of one over
  // the read cap, keeping the old one under the aside name.
  void replace_large_locked(const Read& read);

  const std::filesystem::path path_;
  std::mutex mutex_;
  qova::base::UniqueFd folder_;
  qova::base::UniqueFd fd_;
  std::uint64_t last_appended_ = 0;
  std::uint64_t retired_ = 0;
  std::uint64_t size_ = 0;  // bytes written since the file was opened or started over
};

// The text of a start's line, and of a line retiring the starts up to `seq`.
std::string journal_start_line(const RunJournal::Start& start);
std::string journal_retired_line(std::uint64_t seq);

}  // namespace qova_desktop_app_lib::scheduler
