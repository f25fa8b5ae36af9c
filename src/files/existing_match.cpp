#include "src/files/existing_match.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/rt/pool.h"
#include "src/error_tracking/client.h"

namespace qova_desktop_app_lib::files {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::files";

std::unexpected<FileError> cancelled() { return fail(code::kFileCommandCancelled, msg::kCommandCancelled); }

// The item's own metadata (a final link not followed); nullopt when gone.
std::optional<mode_t> own_mode(const Path& path) {
  auto m = metadata_no_symlinks(path);
  if (!m) return std::nullopt;
  return m->mode;
}

}  // namespace

bool watch_entry_less(const WatchEntry& a, const WatchEntry& b) {
  if (a.descending != b.descending) return !a.descending;
  int c = a.raw_name.compare(b.raw_name);
  if (c == 0) c = a.path.native().compare(b.path.native());
  return a.descending ? c > 0 : c < 0;
}

bool name_matches(const re2::RE2& matcher, std::string_view raw_name) {
  return re2::RE2::FullMatch(qova::base::to_valid_utf8(raw_name), matcher);
}

FileResult<WatchPage> watch_directory_page(const Path& dir, const std::optional<std::string>& start_after,
                                           bool descending, const qova::rt::CancelToken* token) {
  auto fd = open_no_symlinks(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(fd->get()));
  if (!stream) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
  fd->release();

  WatchPage page;
  std::vector<WatchEntry>& heap = page.entries;
  heap.reserve(kWatchPageEntries + 1);
  for (;;) {
    if (token && token->cancelled()) return cancelled();
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) {
      // A read error must not pass off part of the directory as all of it.
      if (errno != 0) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (start_after) {
      int c = name.compare(*start_after);
      if (descending ? c >= 0 : c <= 0) continue;
    }
    heap.push_back(WatchEntry{std::string(name), join(dir, name), descending});
    std::push_heap(heap.begin(), heap.end(), watch_entry_less);
    if (heap.size() > kWatchPageEntries) {
      std::pop_heap(heap.begin(), heap.end(), watch_entry_less);
      heap.pop_back();
      page.more = true;
    }
  }
  if (token && token->cancelled()) return cancelled();
  std::sort_heap(heap.begin(), heap.end(), watch_entry_less);
  return page;
}

namespace first_existing_match {

FileResult<std::optional<Path>> visit(const Path& dir, unsigned depth, bool recursive, const re2::RE2& matcher,
                                      const qova::rt::CancelToken& token) {
  // Pass 1: the directory's own items, smallest name first.
  std::optional<std::string> after;
  for (;;) {
    auto page = watch_directory_page(dir, after, false, &token);
    if (!page) {
      if (page.error().code == code::kFileCommandCancelled) return std::unexpected(page.error());
      return std::optional<Path>();  // unreadable: nothing here, the siblings go on
    }
    for (const auto& entry : page->entries) {
      if (token.cancelled()) return cancelled();
      if (!own_mode(entry.path)) continue;
      if (name_matches(matcher, entry.raw_name)) return std::optional<Path>(entry.path);
    }
    if (!page->more || page->entries.empty()) break;
    after = page->entries.back().raw_name;
  }
  if (!recursive || depth >= kMaxScanDepth) return std::optional<Path>();

  // Pass 2: the subdirectories, largest name first, each whole tree in turn.
  after.reset();
  for (;;) {
    auto page = watch_directory_page(dir, after, true, &token);
    if (!page) {
      if (page.error().code == code::kFileCommandCancelled) return std::unexpected(page.error());
      return std::optional<Path>();
    }
    for (const auto& entry : page->entries) {
      if (token.cancelled()) return cancelled();
      auto mode = own_mode(entry.path);
      if (!mode || !S_ISDIR(*mode)) continue;  // a link to a directory is not entered
      auto found = visit(entry.path, depth + 1, true, matcher, token);
      if (!found || *found) return found;
    }
    if (!page->more || page->entries.empty()) break;
    after = page->entries.back().raw_name;
  }
  return std::optional<Path>();
}

}  // namespace first_existing_match

ScanJob::ScanJob() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ScanJob::~ScanJob() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScanJob::done() const {
  std::lock_guard g(mutex_);
  return result_.has_value();
}

FileResult<std::optional<Path>> ScanJob::result() const {
  std::lock_guard g(mutex_);
  if (!result_) return fail(code::kFileIoError, msg::kWatchScanStopped);
  return *result_;
}

void ScanJob::finish(FileResult<std::optional<Path>> result) {
  {
    std::lock_guard g(mutex_);
    if (result_) return;
    result_ = std::move(result);
  }
  if (fd_ >= 0) {
    std::uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
  }
}

std::shared_ptr<ScanJob> start_existing_match_scan(const Path& dir, NameMatcher matcher, bool recursive,
                                                   const qova::rt::CancelToken& token) {
  auto job = std::make_shared<ScanJob>();
  // A job the pool drops unrun (or one that throws) still answers: the
  // task's destructor gives the worker failure unless an answer is there.
  struct Task {
    std::shared_ptr<ScanJob> job;
    Path dir;
    NameMatcher matcher;
    bool recursive;
    qova::rt::CancelToken token;
    ~Task() {
      if (job) job->finish(fail(code::kFileIoError, msg::kWatchScanStopped));
    }
    void run() {
      FileResult<std::optional<Path>> r = fail(code::kFileIoError, msg::kWatchScanStopped);
      try {
        r = first_existing_match::visit(dir, 0, recursive, *matcher, token);
        if (!r && r.error().code == code::kFileCommandCancelled) r = fail(code::kWatchCancelled, msg::kWatchCancelled);
      } catch (const std::exception& e) {
        qova::log::error(kLog, "watch scan failed: {}", e.what());
        error_tracking::report_caught("watch_scan");
      } catch (...) {
        qova::log::error(kLog, "watch scan failed");
        error_tracking::report_caught("watch_scan");
      }
      job->finish(std::move(r));
    }
  };
  auto task = std::make_shared<Task>();
  task->job = job;
  task->dir = dir;
  task->matcher = std::move(matcher);
  task->recursive = recursive;
  task->token = token;
  qova::rt::spawn_blocking([task] { task->run(); });
  return job;
}

FileResult<std::optional<Path>> scan_existing_match(const Path& dir, NameMatcher matcher, bool recursive,
                                                    const qova::rt::CancelToken& token) {
  auto job = start_existing_match_scan(dir, std::move(matcher), recursive, token);
  for (;;) {
    if (token.cancelled()) return fail(code::kWatchCancelled, msg::kWatchCancelled);
    if (job->done()) return job->result();
    pollfd fds[2] = {{job->ready_fd(), POLLIN, 0}, {token.event_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return fail(code::kFileIoError, msg::kWatchScanStopped);
  }
}

}  // namespace qova_desktop_app_lib::files
