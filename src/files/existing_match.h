#pragma once
// The existing-match scan of a folder watch with a pattern: the first item
// of the watched directory (and, when recursive, of its subdirectories)
// whose file name the watch's matcher accepts.
//
// Order: the items of a directory in ascending raw-name order are tried
// first; then, only when recursive and the directory lies less than 16
// levels below the watched one, its subdirectories are visited one whole
// tree at a time in descending raw-name order. Links are tried as items
// but never entered. A directory that cannot be read ends the visit of that
// directory only (with no match); cancellation ends the whole scan.
//
// Memory stays bounded: directories are read in pages of at most 200
// entries (a bounded max-heap per pass), one page per level being visited.
// Each page is one whole read of its directory, so a pass over n items reads
// it n / 200 times (rounded up); that read, not the work per name, is what a
// large directory's scan costs.
#include <sys/eventfd.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "platform/rt/cancel.h"
#include "src/files/errors.h"
#include "src/files/paths.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::size_t kWatchPageEntries = 200;
inline constexpr unsigned kMaxScanDepth = 16;

struct WatchEntry {
  std::string raw_name;
  Path path;
  bool descending = false;
};
// The WatchEntry order: descending flag clear first, then raw name (byte
// order), then path; the last two reversed when the flag is set.
bool watch_entry_less(const WatchEntry& a, const WatchEntry& b);

struct WatchPage {
  std::vector<WatchEntry> entries;  // at most kWatchPageEntries, in WatchEntry order
  bool more = false;                // an entry past the page was left out
};

// One pass over `dir` (opened without following any link): the 200 first
// entries in ascending (or, with `descending`, descending) raw-name order
// strictly after (below) `start_after`. FILE_IO_ERROR "Could not read the
// directory." when it cannot be opened or read; FILE_COMMAND_CANCELLED when
// the token fires (checked before each entry and once at the end).
FileResult<WatchPage> watch_directory_page(const Path& dir, const std::optional<std::string>& start_after,
                                           bool descending, const qova::rt::CancelToken* token);

// The name matcher: a compiled glob_regex, shared with a scan still running.
using NameMatcher = std::shared_ptr<const re2::RE2>;
bool name_matches(const re2::RE2& matcher, std::string_view raw_name);

namespace first_existing_match {
// The first match at or below `dir` (depth as above), nullopt for none;
// FILE_COMMAND_CANCELLED when the token fires.
FileResult<std::optional<Path>> visit(const Path& dir, unsigned depth, bool recursive, const re2::RE2& matcher,
                                      const qova::rt::CancelToken& token);
}  // namespace first_existing_match

// A scan running on the blocking pool. Its descriptor turns readable when
// the answer is there, so a watch can wait for it in the same poll() as its
// other sources.
class ScanJob {
 public:
  ScanJob();
  ~ScanJob();
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

  int ready_fd() const { return fd_; }
  bool done() const;
  // The answer, once done(): the match or none, "WATCH_CANCELLED" for a
  // cancelled scan, "FILE_IO_ERROR" "The file watch scan stopped
  // unexpectedly." for a worker that failed or was dropped.
  FileResult<std::optional<Path>> result() const;

  void finish(FileResult<std::optional<Path>> result);

 private:
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::optional<FileResult<std::optional<Path>>> result_;
};

// Starts the scan of `dir` on the blocking pool.
std::shared_ptr<ScanJob> start_existing_match_scan(const Path& dir, NameMatcher matcher, bool recursive,
                                                   const qova::rt::CancelToken& token);

// The scan, waited for on the calling thread (in one poll() on the job and
// the token): as ScanJob::result(); WATCH_CANCELLED at once when the token
// fires.
FileResult<std::optional<Path>> scan_existing_match(const Path& dir, NameMatcher matcher, bool recursive,
                                                    const qova::rt::CancelToken& token);

}  // namespace qova_desktop_app_lib::files
