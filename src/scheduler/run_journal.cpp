#include "src/scheduler/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::scheduler";
// A journal larger than this is read through all the same, then set aside.
constexpr std::uint64_t kMaxJournalBytes = 16ull * 1024 * 1024;
// Past this size a journal with no live start starts over.
constexpr std::uint64_t kStartOverBytes = 64 * 1024;
// A line longer than this is none of ours: it is skipped whole.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// The live starts one read keeps at most (a start per task and due instant:
// the store holds far fewer).
constexpr std::size_t kMaxLiveStarts = 1 << 16;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

base::Error io_error(const char* step, int err) {
  return base::Error("IO", std::string("the run journal could not be ") + step + ": " + base::errno_text(err));
}

// The lines of a journal as they are read, in pieces of any size. Of the
// live starts of one task for one due instant only the last counts (the
// first of them would mark the task the same way, and the last is retired
// last); starts of tasks `known` does not name are left out.
class LineReader {
 public:
  explicit LineReader(RunJournal::TaskFilter known = nullptr) : known_(std::move(known)) {}

  void feed(std::string_view chunk) {
    bytes_ += chunk.size();
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      if (end == std::string_view::npos) {
        if (!skipping_) partial_.append(chunk);
        if (partial_.size() > kMaxLineBytes) {
          partial_.clear();
          skipping_ = true;
        }
        return;
      }
      if (!skipping_) {
        if (partial_.empty()) {
          line(chunk.substr(0, end));
        } else {
          partial_.append(chunk.substr(0, end));
          line(partial_);
          partial_.clear();
        }
      }
      skipping_ = false;
      chunk.remove_prefix(end + 1);
    }
  }

  // What was read; a last line without its line feed was cut short by the
  // end of the process and does not count.
  RunJournal::Read result() && {
    RunJournal::Read out;
    out.last_seq = last_seq_;
    out.retired = retired_;
    out.live.reserve(live_.size());
    for (auto& [seq, start] : live_) out.live.push_back(std::move(start));
    return out;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t dropped() const { return dropped_; }

 private:
  using Key = std::pair<std::string, std::string>;  // task, due as written

  void retire(std::uint64_t upto) {
    retired_ = std::max(retired_, upto);
    last_seq_ = std::max(last_seq_, upto);
    const auto end = live_.upper_bound(retired_);
    for (auto it = live_.begin(); it != end; ++it) latest_.erase(Key{it->second.task, time_text(it->second.due)});
    live_.erase(live_.begin(), end);
  }

  void line(std::string_view text) {
    auto line = base::read_json(text);
    if (!line || !line->is_object()) return;
    if (auto r = base::get_u64(*line, "retired")) return retire(*r);
    auto seq = base::get_u64(*line, "seq");
    auto task = line->find("task");
    auto due = line->find("due");
    auto at = line->find("at");
    if (!seq || task == line->end() || !task->is_string() || due == line->end() || !due->is_string() ||
        at == line->end() || !at->is_string())
      return;
    auto due_at = base::parse_rfc3339(due->get<std::string>());
    if (!due_at) return;
    last_seq_ = std::max(last_seq_, *seq);
    const std::string& id = task->get_ref<const std::string&>();
    if (*seq <= retired_ || (known_ && !known_(id))) return;
    Key key{id, time_text(*due_at)};
    if (auto it = latest_.find(key); it != latest_.end()) {
      if (it->second >= *seq) return;
      live_.erase(it->second);
    } else if (live_.size() >= kMaxLiveStarts) {
      ++dropped_;
      return;
    }
    latest_[key] = *seq;
    live_[*seq] = RunJournal::Start{*seq, id, *due_at, at->get<std::string>()};
  }

  RunJournal::TaskFilter known_;
  std::string partial_;
  bool skipping_ = false;
  std::uint64_t bytes_ = 0;
  std::uint64_t last_seq_ = 0;
  std::uint64_t retired_ = 0;
  std::size_t dropped_ = 0;
  std::map<std::uint64_t, RunJournal::Start> live_;
  std::map<Key, std::uint64_t> latest_;
};

// Reads the whole file open as `fd` into `reader`; the errno of a failed
// read, or 0.
int read_lines(int fd, LineReader& reader) {
  std::string buffer(64 * 1024, '\0');
  while (true) {
    const ssize_t n = base::read_some(fd, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string journal_start_line(const RunJournal::Start& start) {
  ordered_json o = ordered_json::object();
  o["seq"] = start.seq;
  o["task"] = start.task;
  o["due"] = time_text(start.due);
  o["at"] = start.at;
  // The line feed first: a line torn by the end of a process ends there.
  return "\n" + base::dump(o) + "\n";
}

std::string journal_retired_line(std::uint64_t seq) { return "\n{\"retired\":" + std::to_string(seq) + "}\n"; }

RunJournal::Read RunJournal::read(const std::filesystem::path& path) {
  base::UniqueFd fd(base::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | kOpenFlags); }));
  if (!fd || !is_regular(fd.get())) return {};
  LineReader reader;
  if (read_lines(fd.get(), reader) != 0) return {};
  return std::move(reader).result();
}

base::Result<int> RunJournal::folder_locked(bool create) {
  if (folder_) return folder_.get();
  const std::filesystem::path dir = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in the open
  }
  base::UniqueFd fd(base::retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) {
    if (!create && errno == ENOENT) return -1;
    return std::unexpected(io_error("opened", errno));
  }
  folder_ = std::move(fd);
  return folder_.get();
}

void RunJournal::set_aside_locked(const char* what) {
  fd_.reset();
  const std::string aside = aside_name();
  if (::renameat(folder_.get(), name().c_str(), folder_.get(), aside.c_str()) == 0)
    qova::log::warn(kLog, "the run journal {} was {}: it was set aside as {}", path_.string(), what, aside);
  else
    qova::log::error(kLog, "the run journal {} is {} and could not be set aside: {}", path_.string(), what,
                     base::errno_text(errno));
}

void RunJournal::replace_large_locked(const Read& read) {
  std::string text = journal_retired_line(read.retired);
  for (const auto& s : read.live) text += journal_start_line(s);
  // The old file stays in place until the new one replaces it: a process
  // that ends in between finds one or the other, with the same live starts.
  const std::string aside = aside_name();
  (void)::unlinkat(folder_.get(), aside.c_str(), 0);
  if (::linkat(folder_.get(), name().c_str(), folder_.get(), aside.c_str(), 0) != 0)
    qova::log::warn(kLog, "the run journal {} over its read cap could not be kept as {}: {}", path_.string(), aside,
                    base::errno_text(errno));
  base::StagedFileOptions options;
  options.mode = 0666;
  options.exact_mode = false;
  options.temp_name = name() + ".tmp";
  options.replace_leftover = true;
  options.report_folder_sync = false;
  fd_.reset();
  if (auto written = base::write_file_atomic_at(folder_.get(), name(), text, options); !written) {
    qova::log::error(kLog, "the run journal {} over its read cap could not be started over: {}", path_.string(),
                     written.error().message);
    return;
  }
  qova::log::warn(kLog,
                  "the run journal {} was over its read cap: its {} live starts were kept, the file set aside as {}",
                  path_.string(), read.live.size(), aside);
}

RunJournal::Read RunJournal::load(const TaskFilter& known) {
  std::lock_guard lock(mutex_);
  auto folder = folder_locked(false);
  if (!folder) {
    qova::log::error(kLog, "the run journal {} could not be read: {}", path_.string(), folder.error().message);
    return {};
  }
  if (*folder < 0) return {};
  base::UniqueFd fd(base::retry_eintr([&] { return ::openat(*folder, name().c_str(), O_RDONLY | kOpenFlags); }));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err == ELOOP || err == ENXIO)
      set_aside_locked(err == ELOOP ? "a symbolic link" : "not a regular file");
    else
      qova::log::error(kLog, "the run journal {} could not be read: {}", path_.string(), base::errno_text(err));
    return {};
  }
  if (!is_regular(fd.get())) {
    set_aside_locked("not a regular file");
    return {};
  }
  LineReader reader(known);
  if (const int err = read_lines(fd.get(), reader); err != 0) {
    qova::log::error(kLog, "the run journal {} could not be read: {}", path_.string(), base::errno_text(err));
    return {};
  }
  if (reader.dropped() > 0)
    qova::log::error(kLog, "the run journal {} holds more live starts than kept: {} left out", path_.string(),
                     reader.dropped());
  const std::uint64_t bytes = reader.bytes();
  Read out = std::move(reader).result();
  if (bytes > kMaxJournalBytes) replace_large_locked(out);
  return out;
}

base::Result<void> RunJournal::open_locked() {
  if (fd_) return {};
  const int folder = QOVA_TRY(folder_locked(true));
  // Anything but a regular file at the name is set aside once, and the
  // journal made afresh in its place.
  for (int attempt = 0;; ++attempt) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | kOpenFlags | (attempt > 0 ? O_EXCL : 0);
    base::UniqueFd fd(base::retry_eintr([&] { return ::openat(folder, name().c_str(), flags, 0666); }));
    const int err = fd ? 0 : errno;
    if (fd && is_regular(fd.get())) {
      fd_ = std::move(fd);
      size_ = 0;
      return {};
    }
    const bool not_ours = fd || err == ELOOP || err == ENXIO || err == EISDIR;
    if (!not_ours || attempt > 0) return std::unexpected(io_error("opened", err != 0 ? err : EINVAL));
    fd.reset();
    set_aside_locked(err == ELOOP ? "a symbolic link" : "not a regular file");
  }
}

base::Result<void> RunJournal::write_locked(const std::string& line) {
  QOVA_TRY(open_locked());
  if (!base::write_all(fd_.get(), line.data(), line.size())) {
    const int err = errno;
    // A part of a line left behind is skipped by the reader, and the next
    // line starts on a line of its own.
    fd_.reset();
    return std::unexpected(io_error("written", err));
  }
  size_ += line.size();
  return {};
}

base::Result<void> RunJournal::append(const Start& start) {
  const std::string line = journal_start_line(start);
  std::lock_guard lock(mutex_);
  QOVA_TRY(write_locked(line));
  last_appended_ = std::max(last_appended_, start.seq);
  return {};
}

base::Result<void> RunJournal::retire(std::uint64_t seq) {
  base::UniqueFd sync;
  {
    std::lock_guard lock(mutex_);
    if (seq <= retired_) return {};
    QOVA_TRY(open_locked());
    if (last_appended_ <= seq && size_ > kStartOverBytes) {
      // Nothing live: the lines so far say nothing a fresh file would not.
      if (base::retry_eintr([&] { return ::ftruncate(fd_.get(), 0); }) != 0)
        return std::unexpected(io_error("emptied", errno));
      size_ = 0;
    }
    QOVA_TRY(write_locked(journal_retired_line(seq)));
    sync.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!sync) return std::unexpected(io_error("flushed", errno));
  }
  // The flush waits for the disk; the starts of the runs go on meanwhile.
  if (base::retry_eintr([&] { return ::fdatasync(sync.get()); }) != 0)
    return std::unexpected(io_error("flushed", errno));
  std::lock_guard lock(mutex_);
  retired_ = std::max(retired_, seq);
  return {};
}

}  // namespace qova_desktop_app_lib::scheduler
