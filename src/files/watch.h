#pragma once
// Folder watches: "files_watch_start" is a long poll that answers once,
// when an item matching the watch's pattern already exists, when matching
// changes have happened (collected for half a second), when changes were
// lost, or with an error (time-out, cancel, a watcher that went away).
//
// Each watch owns one inotify instance. A recursive watch adds a watch for
// every directory of the tree, found by lstat and opened without following
// any link, so a link never leads a watch out of the grant; a directory
// that appears later is added, listed, and what it already holds is
// reported as "created". IN_Q_OVERFLOW, and any failure to add or list a
// new directory, counts as lost changes (a rescan).
//
// Threading: the long poll runs on the command's thread and blocks only in
// poll() on the inotify descriptor, the token's eventfd (and, while the
// existing-match scan runs on the blocking pool, the scan's eventfd), with
// the deadline as its time-out. Native events are read only while the
// event queue is empty and at most 4096 bytes at a time, so one read never
// holds more events than the queue's 256 places.
//
// Limits: 256 queued deliveries, 64 paths kept per event, 128 (kind, path)
// pairs per answer, a collection window of 500 ms from the first matching
// event that is never restarted. Beyond these, changes are counted as lost
// and reported through "rescanRequired".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt/cancel.h"
#include "platform/rt/wait.h"
#include "src/files/errors.h"
#include "src/files/inputs.h"
#include "src/files/paths.h"
#include "src/files/state.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::size_t kWatchQueueCapacity = 256;
inline constexpr std::size_t kMaxEventPaths = 64;
inline constexpr std::size_t kMaxWatchPairs = 128;
inline constexpr std::chrono::milliseconds kWatchWindow{500};
inline constexpr std::uint64_t kMaxWatchTimeoutSeconds = 3600;
inline constexpr std::size_t kMaxThreadIdBytes = 512;

// The watcher's classification of a change.
enum class WatcherKind { Access, Create, Modify, Remove, Any, Other };
// "accessed", "created", "modified", "removed", "other".
std::string_view watch_kind_name(WatcherKind kind);

struct WatcherEvent {
  WatcherKind kind = WatcherKind::Other;
  std::vector<Path> paths;
  bool rescan = false;  // the watcher lost changes
};
struct WatcherError {
  std::string detail;
};
using WatcherDelivery = std::variant<WatcherEvent, WatcherError>;

// The bounded queue from the native watcher to the long poll.
class WatchQueue {
 public:
  explicit WatchQueue(std::size_t capacity = kWatchQueueCapacity) : capacity_(capacity) {}
  // False (and nothing queued) when full or closed.
  bool try_push(WatcherDelivery delivery);
  std::optional<WatcherDelivery> pop();
  // Items already queued can still be taken.
  void close();
  bool closed() const;
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<WatcherDelivery> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The watcher's handler; never blocks. An error or an event with the
// rescan flag sets `overflow`; an event keeps its first 64 paths (setting
// `overflow` when it had more); a delivery that does not fit is dropped and
// sets `overflow`.
void enqueue_watch_event(WatchQueue& queue, std::atomic<bool>& overflow, WatcherDelivery delivery);

// The native side of one watch, as the long poll sees it.
class WatchSource {
 public:
  enum class Wake { Fed, Extra, Cancelled, TimedOut };
  virtual ~WatchSource() = default;
  // Waits until the native watcher delivered something (handed to
  // enqueue_watch_event), `extra_fd` (when >= 0) turned readable, the token
  // was cancelled or the deadline passed. Native changes are taken only
  // while the queue is empty; when the native stream ends the queue is
  // closed.
  virtual Wake wait(WatchQueue& queue, std::atomic<bool>& overflow, qova::rt::Deadline deadline,
                    const qova::rt::CancelToken& token, int extra_fd) = 0;
};

// The Linux watcher: one inotify instance.
class InotifyWatchSource final : public WatchSource {
 public:
  // WATCH_UNAVAILABLE "Could not create the native file watch."
  static FileResult<std::unique_ptr<InotifyWatchSource>> create();
  ~InotifyWatchSource() override;

  // Watches `dir` (and, with `recursive`, every directory below it).
  // WATCH_UNAVAILABLE "Could not watch that directory." when `dir` itself
  // cannot be watched. A subdirectory that cannot be watched for any other
  // reason than being gone or unreadable sets `overflow`.
  FileResult<void> watch(const Path& dir, bool recursive, std::atomic<bool>& overflow);

  Wake wait(WatchQueue& queue, std::atomic<bool>& overflow, qova::rt::Deadline deadline,
            const qova::rt::CancelToken& token, int extra_fd) override;

  std::size_t watched_directories() const { return dirs_.size(); }

 private:
  explicit InotifyWatchSource(int fd) : fd_(fd) {}
  // 0 or errno.
  int add_one(const Path& dir, int* wd_out);
  // Adds watches for `top` and the directories below it. With `report`,
  // what they hold is queued as "created" and failures set `overflow`.
  void add_tree(const Path& top, bool report, WatchQueue* queue, std::atomic<bool>& overflow);
  void forget_tree(const Path& top);
  void read_events(WatchQueue& queue, std::atomic<bool>& overflow);

  int fd_ = -1;
  int root_wd_ = -1;
  Path root_;
  bool recursive_ = false;
  bool closed_ = false;
  std::unordered_map<int, Path> dirs_;
};

// Builds the native side for a canonical directory (steps "create the
// watcher" and "start watching"); tests replace it with a scripted source.
using WatchSourceFactory = std::function<FileResult<std::unique_ptr<WatchSource>>(const Path& dir, bool recursive,
                                                                                  std::atomic<bool>& overflow)>;
WatchSourceFactory inotify_watch_sources();

// files_watch_start after authorization: the watch result or a FileError.
// `abandoned` stands for the command's task being dropped (it ends the
// watch with WATCH_CANCELLED). `reservation`, the note taken of the watch
// when its call was received, is armed in place of a new registry entry: a
// cancel that came first answers WATCH_CANCELLED.
FileResult<Json> watch_start(AppFilesState& state, const Path& canonical_dir, const WatchInput& input,
                             const qova::rt::CancelToken& abandoned = qova::rt::CancelToken::never(),
                             WatchReservation* reservation = nullptr);
FileResult<Json> watch_start_with(AppFilesState& state, const Path& canonical_dir, const WatchInput& input,
                                  const qova::rt::CancelToken& abandoned, const WatchSourceFactory& sources,
                                  WatchReservation* reservation = nullptr);

// One collected (kind, path) pair.
struct WatchPair {
  std::string kind;
  Path path;
  bool operator==(const WatchPair&) const = default;
};

// The result object, keys in ascending order; takes the next sequence
// number.
Json watch_value(AppFilesState& state, const WatchInput& input, std::string_view kind, const std::optional<Path>& path,
                 const std::vector<WatchPair>* pairs, bool rescan_required);

}  // namespace qova_desktop_app_lib::files
