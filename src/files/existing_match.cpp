#include "src/files/existing_match.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <exception>
#include <span>

#include "platform/base/fd.h"
#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "platform/rt/pool.h"
#include "src/diagnostics/error_tracking/client.h"

namespace qova_desktop_app_lib::files {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::files";

// getdents64(2) buffer: a read of a large directory costs its names, not
// its system calls.
constexpr std::size_t kDirBufferBytes = 64 * 1024;

std::unexpected<FileError> cancelled() { return fail(code::kFileCommandCancelled, msg::kCommandCancelled); }

// The names of one page while its directory is read: a max-heap by the
// WatchEntry order of at most kWatchPageEntries names, sorted at the end.
// Within one directory the path adds nothing to the order (equal names give
// equal paths), so names alone are compared, in place, and a name that does
// not make the page is dropped without a copy. The slots keep their storage
// from page to page.
class PageNames {
 public:
  void start(bool descending) {
    descending_ = descending;
    count_ = 0;
    more_ = false;
  }

  void offer(std::string_view name) {
    auto first = slots_.begin();
    if (count_ < kWatchPageEntries) {
      slots_[count_].assign(name);
      std::push_heap(first, first + static_cast<std::ptrdiff_t>(++count_), order());
      return;
    }
    more_ = true;
    if (!before(name, slots_.front())) return;  // past the greatest kept
    auto last = first + static_cast<std::ptrdiff_t>(count_);
    std::pop_heap(first, last, order());
    (last - 1)->assign(name);
    std::push_heap(first, last, order());
  }

  void sort() {
    auto first = slots_.begin();
    std::sort_heap(first, first + static_cast<std::ptrdiff_t>(count_), order());
  }

  std::span<const std::string> names() const { return {slots_.data(), count_}; }
  bool more() const { return more_; }

 private:
  // The heap's order: `a` comes before `b` in the page.
  struct Order {
    bool descending;
    bool operator()(std::string_view a, std::string_view b) const {
      int c = a.compare(b);
      return descending ? c > 0 : c < 0;
    }
  };
  bool before(std::string_view a, std::string_view b) const { return order()(a, b); }
  Order order() const { return Order{descending_}; }

  std::vector<std::string> slots_ = std::vector<std::string>(kWatchPageEntries);
  std::size_t count_ = 0;
  bool descending_ = false;
  bool more_ = false;
};

// One read of `dir` into `page` (the watch_directory_page rules); the
// directory's descriptor, for reading the metadata of the page's items.
FileResult<UniqueFd> read_page(const Path& dir, const std::string* start_after, bool descending,
                               const qova::rt::CancelToken* token, PageNames& page, std::vector<char>& buffer) {
  auto fd = open_no_symlinks(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
  page.start(descending);
  buffer.resize(kDirBufferBytes);
  for (;;) {
    ssize_t got = ::getdents64(fd->get(), buffer.data(), buffer.size());
    // A read error must not pass off part of the directory as all of it.
    if (got < 0) return std::unexpected(io_error(msg::kCouldNotReadDirectory));
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += e->d_reclen;
      if (token && token->cancelled()) return cancelled();
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (start_after) {
        int c = name.compare(*start_after);
        if (descending ? c >= 0 : c <= 0) continue;
      }
      page.offer(name);
    }
  }
  if (token && token->cancelled()) return cancelled();
  page.sort();
  return std::move(*fd);
}

// What one scan reuses: the read buffer, and one page per level being
// visited (a deque, so that a parent's page stays put while a child's is
// added).
struct ScanState {
  const re2::RE2& matcher;
  const qova::rt::CancelToken& token;
  bool recursive;
  std::vector<char> buffer;
  std::deque<PageNames> pages;
};

FileResult<std::optional<Path>> visit_at(ScanState& scan, const Path& dir, unsigned depth, std::size_t level) {
  if (scan.pages.size() <= level) scan.pages.emplace_back();
  PageNames& page = scan.pages[level];
  std::string after;
  bool has_after = false;

  // Pass 1: the directory's own items, smallest name first. An item matches
  // when its name does and its own metadata can be read.
  for (;;) {
    auto fd = read_page(dir, has_after ? &after : nullptr, false, &scan.token, page, scan.buffer);
    if (!fd) {
      if (fd.error().code == code::kFileCommandCancelled) return std::unexpected(fd.error());
      return std::optional<Path>();  // unreadable: nothing here, the siblings go on
    }
    for (const auto& name : page.names()) {
      if (scan.token.cancelled()) return cancelled();
      if (name_matches(scan.matcher, name) && metadata_at(fd->get(), name)) return std::optional<Path>(join(dir, name));
    }
    if (!page.more() || page.names().empty()) break;
    after = page.names().back();
    has_after = true;
  }
  if (!scan.recursive || depth >= kMaxScanDepth) return std::optional<Path>();

  // Pass 2: the subdirectories, largest name first, each whole tree in turn.
  has_after = false;
  for (;;) {
    auto fd = read_page(dir, has_after ? &after : nullptr, true, &scan.token, page, scan.buffer);
    if (!fd) {
      if (fd.error().code == code::kFileCommandCancelled) return std::unexpected(fd.error());
      return std::optional<Path>();
    }
    for (const auto& name : page.names()) {
      if (scan.token.cancelled()) return cancelled();
      auto m = metadata_at(fd->get(), name);
      if (!m || !S_ISDIR(m->mode)) continue;  // a link to a directory is not entered
      auto found = visit_at(scan, join(dir, name), depth + 1, level + 1);
      if (!found || *found) return found;
    }
    if (!page.more() || page.names().empty()) break;
    after = page.names().back();
    has_after = true;
  }
  return std::optional<Path>();
}

}  // namespace

bool watch_entry_less(const WatchEntry& a, const WatchEntry& b) {
  if (a.descending != b.descending) return !a.descending;
  int c = a.raw_name.compare(b.raw_name);
  if (c == 0) c = a.path.native().compare(b.path.native());
  return a.descending ? c > 0 : c < 0;
}

bool name_matches(const re2::RE2& matcher, std::string_view raw_name) {
  if (qova::base::is_valid_utf8(raw_name)) return re2::RE2::FullMatch(raw_name, matcher);
  return re2::RE2::FullMatch(qova::base::to_valid_utf8(raw_name), matcher);
}

FileResult<WatchPage> watch_directory_page(const Path& dir, const std::optional<std::string>& start_after,
                                           bool descending, const qova::rt::CancelToken* token) {
  PageNames names;
  std::vector<char> buffer;
  auto fd = QOVA_TRY(read_page(dir, start_after ? &*start_after : nullptr, descending, token, names, buffer));
  WatchPage page;
  page.more = names.more();
  page.entries.reserve(names.names().size());
  for (const auto& name : names.names()) page.entries.push_back(WatchEntry{name, join(dir, name), descending});
  return page;
}

namespace first_existing_match {

FileResult<std::optional<Path>> visit(const Path& dir, unsigned depth, bool recursive, const re2::RE2& matcher,
                                      const qova::rt::CancelToken& token) {
  ScanState scan{matcher, token, recursive, {}, {}};
  return visit_at(scan, dir, depth, 0);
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
    if (qova::base::retry_eintr([&] { return ::poll(fds, 2, -1); }) < 0)
      return fail(code::kFileIoError, msg::kWatchScanStopped);
  }
}

}  // namespace qova_desktop_app_lib::files
