#include "src/scheduler/run_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

namespace {

constexpr std::uint64_t kMaxJournalBytes = 16ull * 1024 * 1024;
// Past this size a journal with no live start starts over.
constexpr std::uint64_t kStartOverBytes = 64 * 1024;

base::Error io_error(const char* step) {
  return base::Error("IO", std::string("the run journal could not be ") + step + ": " + std::strerror(errno));
}

}  // namespace

RunJournal::Read RunJournal::read(const std::filesystem::path& path) {
  Read out;
  auto text = base::read_file(path, kMaxJournalBytes);
  if (!text) return out;
  std::vector<Start> starts;
  std::uint64_t retired = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A last line without its line feed was cut short by the end of the process.
    if (end == std::string_view::npos) break;
    auto line = base::read_json(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (!line || !line->is_object()) continue;
    if (auto r = base::get_u64(*line, "retired")) {
      retired = std::max(retired, *r);
      out.last_seq = std::max(out.last_seq, *r);
      continue;
    }
    auto seq = base::get_u64(*line, "seq");
    auto task = line->find("task");
    auto due = line->find("due");
    auto at = line->find("at");
    if (!seq || task == line->end() || !task->is_string() || due == line->end() || !due->is_string() ||
        at == line->end() || !at->is_string())
      continue;
    auto due_at = base::parse_rfc3339(due->get<std::string>());
    if (!due_at) continue;
    out.last_seq = std::max(out.last_seq, *seq);
    starts.push_back(Start{*seq, task->get<std::string>(), *due_at, at->get<std::string>()});
  }
  for (auto& s : starts)
    if (s.seq > retired) out.live.push_back(std::move(s));
  return out;
}

base::Result<void> RunJournal::open_locked() {
  if (fd_) return {};
  std::error_code ec;
  if (!path_.parent_path().empty()) std::filesystem::create_directories(path_.parent_path(), ec);
  int fd = base::retry_eintr([&] { return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(io_error("opened"));
  fd_.reset(fd);
  size_ = 0;
  return {};
}

base::Result<void> RunJournal::write_locked(const std::string& line) {
  QOVA_TRY(open_locked());
  if (!base::write_all(fd_.get(), line.data(), line.size())) {
    // A part of a line left behind is skipped by the reader, and the next
    // line starts on a line of its own.
    fd_.reset();
    return std::unexpected(io_error("written"));
  }
  size_ += line.size();
  return {};
}

base::Result<void> RunJournal::append(const Start& start) {
  ordered_json o = ordered_json::object();
  o["seq"] = start.seq;
  o["task"] = start.task;
  o["due"] = time_text(start.due);
  o["at"] = start.at;
  std::string line = "\n" + base::dump(o) + "\n";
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
        return std::unexpected(io_error("emptied"));
      size_ = 0;
    }
    QOVA_TRY(write_locked("\n{\"retired\":" + std::to_string(seq) + "}\n"));
    sync.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!sync) return std::unexpected(io_error("flushed"));
  }
  // The flush waits for the disk; the starts of the runs go on meanwhile.
  if (base::retry_eintr([&] { return ::fdatasync(sync.get()); }) != 0) return std::unexpected(io_error("flushed"));
  std::lock_guard lock(mutex_);
  retired_ = std::max(retired_, seq);
  return {};
}

}  // namespace qova_desktop_app_lib::scheduler
