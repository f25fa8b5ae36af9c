/*
 * Waits for the first matching change in a directory, or in its whole tree, and answers with one
 * JSON value. The source is registered first, then an existing match is looked for, and only then
 * does the run wait for events, so a change made during the scan is still seen. The source turns
 * inotify records into deliveries on a bounded queue; WatchRun pops them on the same thread that
 * polls, filters them by name and gathers those of a short window into one answer. A shared
 * overflow flag records that changes may have been lost and turns the answer into a request to
 * rescan. Cancellation is tested ahead of every other outcome, and a closed queue is still drained
 * before the end is reported.
 */
#include "src/files/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/uuid.h"
#include "src/files/existing_match.h"
#include "src/files/safe_fs.h"
#include "src/files/search.h"

namespace qova_desktop_app_lib::files {
namespace {

using qova::rt::CancelToken;
using qova::rt::Deadline;

// The last two are flags, not events: IN_EXCL_UNLINK silences files already unlinked but still
// open, and IN_ONLYDIR makes the registration fail when the path is not a directory.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// At most 4096 / sizeof(inotify_event) = 256 events per read: never more
// than an empty queue holds.
constexpr std::size_t kReadBytes = 4096;
static_assert(kReadBytes / sizeof(inotify_event) <= kWatchQueueCapacity);

std::unexpected<FileError> watch_cancelled() { return fail(code::kWatchCancelled, msg::kWatchCancelled); }

// Errors that mean "nothing to watch there" rather than "changes may be lost".
bool gone_or_unreadable(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP; }

// A mask is tested in the order create, remove, modify. A rename inside the tree arrives as two
// records, so it is told as "removed" for the old name and "created" for the new one.
WatcherKind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return WatcherKind::Create;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return WatcherKind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatcherKind::Modify;
  if (mask & IN_ACCESS) return WatcherKind::Access;
  return WatcherKind::Other;
}

// Only the final component is compared, so a pattern cannot select by folder. Without a matcher
// everything passes, even an event with no paths; wait() therefore tests for empty paths itself.
bool any_path_matches(const WatcherEvent& e, const re2::RE2* matcher) {
  if (!matcher) return true;
  for (const auto& p : e.paths) {
    auto name = file_name(p.native());
    if (name && name_matches(*matcher, *name)) return true;
  }
  return false;
}

// One running watch after registration.
class WatchRun {
 public:
  // Everything but the matcher and the token is held by reference, so the directory, input,
  // source, queue and flag must outlive the run.
  WatchRun(AppFilesState& state, const Path& dir, const WatchInput& input, NameMatcher matcher, WatchSource& source,
           WatchQueue& queue, std::atomic<bool>& overflow, CancelToken token)
      : state_(state),
        dir_(dir),
        input_(input),
        matcher_(std::move(matcher)),
        source_(source),
        queue_(queue),
        overflow_(overflow),
        token_(std::move(token)) {}

  // Without a pattern there is nothing to look for beforehand, so the run goes straight to
  // waiting. With one, an item that already matches answers at once as "existing", and
  // rescanRequired then tells whether registration or the scan period lost anything.
  FileResult<Json> run() {
    if (matcher_) {
      auto found = QOVA_TRY(scan());
      if (token_.cancelled()) return watch_cancelled();
      if (found) return watch_value(state_, input_, "existing", found, nullptr, overflow_.load());
    }
    return wait();
  }

 private:
  enum class Next { Item, Cancelled, TimedOut, Closed };

  // The existing-match scan, waited for in the source's poll().
  FileResult<std::optional<Path>> scan() {
    // The scan has no deadline of its own: the input's timeout starts in wait(), after it. Passing
    // the job's descriptor to the source lets one poll wake for the end of the scan, for
    // cancellation or for new events.
    auto job = start_existing_match_scan(dir_, matcher_, input_.recursive, token_);
    for (;;) {
      if (token_.cancelled()) return watch_cancelled();
      if (job->done()) return job->result();
      source_.wait(queue_, overflow_, qova::rt::kNoDeadline, token_, job->ready_fd());
    }
  }

  // The order of the tests is the order of precedence. The deadline comes before the queue, so a
  // steady stream of events cannot outrun it; the queue comes before closed(), so the last event,
  // such as the removal of the root, is delivered before Closed.
  Next next(Deadline deadline, std::optional<WatcherDelivery>& out) {
    for (;;) {
      if (token_.cancelled()) return Next::Cancelled;
      if (qova::rt::expired(deadline)) return Next::TimedOut;
      if ((out = queue_.pop())) return Next::Item;
      if (queue_.closed()) return Next::Closed;
      source_.wait(queue_, overflow_, deadline, token_, -1);
    }
  }

  // The answer after lost changes: "existing" when a rescan finds a match,
  // else "overflow"; both with rescanRequired.
  FileResult<Json> rescan_answer(const std::vector<WatchPair>* pairs) {
    // Without a pattern no single item could be named as the match, so the answer is always
    // "overflow". A null `pairs` means that no window was opened, and the answer then has no
    // "events" key.
    if (matcher_) {
      auto found = QOVA_TRY(scan());
      if (found) return watch_value(state_, input_, "existing", found, pairs, true);
    }
    return watch_value(state_, input_, "overflow", std::nullopt, pairs, true);
  }

  FileResult<Json> wait() {
    // Taken once, so events that do not match never extend the wait: with a timeout of 30 seconds,
    // an unrelated change at second 29 leaves one second.
    const Deadline deadline = qova::rt::deadline_after(std::chrono::seconds(input_.timeout_seconds));
    for (;;) {
      if (token_.cancelled()) return watch_cancelled();
      // Tested before each item, so a loss is answered ahead of events still in the queue.
      // Clearing the flag here loses nothing, because rescan_answer() sets rescanRequired itself.
      if (overflow_.exchange(false)) return rescan_answer(nullptr);
      std::optional<WatcherDelivery> item;
      switch (next(deadline, item)) {
        case Next::Cancelled: return watch_cancelled();
        case Next::TimedOut: return fail(code::kWatchTimeout, msg::kWatchTimedOut);
        case Next::Closed: return fail(code::kWatchClosed, msg::kWatchClosed);
        case Next::Item: break;
      }
      auto* event = std::get_if<WatcherEvent>(&*item);
      // An error or a rescan marker names no usable change; it is turned into the flag, which the
      // next turn of the loop answers.
      if (!event || event->rescan) {
        overflow_.store(true);
        continue;
      }
      // Only an event with at least one matching path may open the window: coalesce() relies on it
      // to have a first pair to report.
      if (event->paths.empty() || !any_path_matches(*event, matcher_.get())) continue;
      return coalesce(std::move(*event));
    }
  }

  void collect(const WatcherEvent& e) {
    if (e.rescan) rescan_needed_ = true;
    std::string kind(watch_kind_name(e.kind));
    for (const auto& p : e.paths) {
      if (matcher_) {
        auto name = file_name(p.native());
        // Each path is filtered again, since one match was enough to let the whole event through.
        if (!name || !name_matches(*matcher_, *name)) continue;
      }
      // At the cap further pairs are dropped and the answer asks for a rescan, so its size stays
      // bounded without hiding the loss.
      if (pairs_.size() >= kMaxWatchPairs) {
        rescan_needed_ = true;
        continue;
      }
      WatchPair pair{kind, p};
      // Pairs are unique by kind and path: ten writes to one file give one "modified", while
      // creating and then writing it gives "created" and "modified".
      if (taken_.insert({pair.kind, pair.path.native()}).second) pairs_.push_back(std::move(pair));
    }
  }

  // The collection window: one 500 ms timer from the opening event.
  FileResult<Json> coalesce(WatcherEvent first) {
    const Deadline window = qova::rt::deadline_after(kWatchWindow);
    collect(first);
    for (;;) {
      if (token_.cancelled()) return watch_cancelled();
      if (qova::rt::expired(window)) break;
      if (auto item = queue_.pop()) {
        if (auto* e = std::get_if<WatcherEvent>(&*item))
          collect(*e);
        else
          rescan_needed_ = true;
        continue;
      }
      // A stream that ends during the window cuts it short, but what was collected is still
      // answered.
      if (queue_.closed()) break;
      source_.wait(queue_, overflow_, window, token_, -1);
    }
    if (token_.cancelled()) return watch_cancelled();
    // After a loss the collected pairs are sent along with the rescan's result, not discarded.
    if (rescan_needed_ || overflow_.load()) return rescan_answer(&pairs_);
    // The top-level kind and path repeat the first pair, the change that opened the window.
    return watch_value(state_, input_, pairs_.front().kind, pairs_.front().path, &pairs_, false);
  }

  AppFilesState& state_;
  const Path& dir_;
  const WatchInput& input_;
  NameMatcher matcher_;
  WatchSource& source_;
  WatchQueue& queue_;
  std::atomic<bool>& overflow_;
  CancelToken token_;
  std::vector<WatchPair> pairs_;
  // Kind and path of the entries in pairs_, kept apart so that pairs_ can stay in order of
  // arrival.
  std::set<std::pair<std::string, std::string>> taken_;
  bool rescan_needed_ = false;
};

// Cancels the watch's token and removes its registry entry (only while it
// is still this watch's) however the watch ends.
class ActiveWatch {
 public:
  // Construct this only after the registration succeeded; otherwise the destructor would try to
  // remove an entry the watch never obtained.
  ActiveWatch(AppFilesState& state, std::string id, CancelToken token)
      : state_(state), id_(std::move(id)), token_(std::move(token)) {}
  // A copy would cancel the token and remove the entry when it died, while the watch was still
  // running.
  ActiveWatch(const ActiveWatch&) = delete;
  ActiveWatch& operator=(const ActiveWatch&) = delete;
  ~ActiveWatch() {
    token_.cancel();
    state_.unregister_watch(id_, token_);
  }

 private:
  AppFilesState& state_;
  std::string id_;
  CancelToken token_;
};

}  // namespace

std::string_view watch_kind_name(WatcherKind kind) {
  switch (kind) {
    case WatcherKind::Access: return "accessed";
    case WatcherKind::Create: return "created";
    case WatcherKind::Modify: return "modified";
    case WatcherKind::Remove: return "removed";
    case WatcherKind::Any:
    case WatcherKind::Other: break;
  }
  return "other";
}

// ---------------------------------------------------------------- queue

bool WatchQueue::try_push(WatcherDelivery delivery) {
  std::lock_guard g(mutex_);
  // A refused delivery is dropped here; enqueue_watch_event() turns the false into the overflow
  // flag.
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(delivery));
  return true;
}

// Does not look at closed_, so items queued before close() can still be taken. nullopt means only
// "empty now", and the caller must ask closed() to learn whether more can come.
std::optional<WatcherDelivery> WatchQueue::pop() {
  std::lock_guard g(mutex_);
  if (items_.empty()) return std::nullopt;
  WatcherDelivery d = std::move(items_.front());
  items_.pop_front();
  return d;
}

void WatchQueue::close() {
  std::lock_guard g(mutex_);
  closed_ = true;
}

bool WatchQueue::closed() const {
  std::lock_guard g(mutex_);
  return closed_;
}

bool WatchQueue::empty() const {
  std::lock_guard g(mutex_);
  return items_.empty();
}

std::size_t WatchQueue::size() const {
  std::lock_guard g(mutex_);
  return items_.size();
}

// Every delivery goes through here so that no loss is silent: an error, a rescan marker, a trimmed
// path list and a refused push each set the flag. The flag is set apart from the push, so an error
// counts even when the queue has no room for it.
void enqueue_watch_event(WatchQueue& queue, std::atomic<bool>& overflow, WatcherDelivery delivery) {
  if (std::holds_alternative<WatcherError>(delivery)) {
    overflow.store(true);
  } else {
    auto& e = std::get<WatcherEvent>(delivery);
    if (e.rescan) overflow.store(true);
    if (e.paths.size() > kMaxEventPaths) {
      e.paths.resize(kMaxEventPaths);
      overflow.store(true);
    }
  }
  if (!queue.try_push(std::move(delivery))) overflow.store(true);
}

// ---------------------------------------------------------------- inotify

FileResult<std::unique_ptr<InotifyWatchSource>> InotifyWatchSource::create() {
  // Non-blocking, so a read that finds nothing returns instead of hanging the watch past its
  // deadline or cancellation.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(code::kWatchUnavailable, msg::kWatchCreateFailed);
  return std::unique_ptr<InotifyWatchSource>(new InotifyWatchSource(fd));
}

InotifyWatchSource::~InotifyWatchSource() {
  // Closing the inotify descriptor also drops all its watches, so they need not be removed one by
  // one.
  if (fd_ >= 0) ::close(fd_);
}

// Gives 0 or an errno value, which the callers weigh differently: for the root any error is fatal,
// for a subdirectory it may only mean lost changes.
int InotifyWatchSource::add_one(const Path& dir, int* wd_out) {
  // The directory is opened without following any link on the way and
  // watched through its descriptor, so a component swapped for a link
  // after the check cannot redirect the watch. Without /proc, the path
  // itself, with its final component never followed.
  auto opened = open_no_symlinks(dir, O_PATH | O_DIRECTORY);
  if (!opened) return opened.error();
  std::string via = fmt::format("/proc/self/fd/{}", opened->get());
  int wd = ::inotify_add_watch(fd_, via.c_str(), kEventMask);
  if (wd < 0 && errno == ENOENT) wd = ::inotify_add_watch(fd_, dir.c_str(), kEventMask | IN_DONT_FOLLOW);
  if (wd < 0) return errno;
  // inotify gives the same descriptor for a directory it already watches, so adding one again
  // replaces its path instead of making a second entry.
  dirs_[wd] = dir;
  if (wd_out) *wd_out = wd;
  return 0;
}

// Walks with its own stack, so deep trees do not deepen the call stack. With `report`, for a
// directory that appeared during the watch, each child is also queued as created, because it may
// have been made before the watch existed. Without it, at registration, the contents are old and
// only watches are added.
void InotifyWatchSource::add_tree(const Path& top, bool report, WatchQueue* queue, std::atomic<bool>& overflow) {
  std::vector<Path> pending{top};
  while (!pending.empty()) {
    Path dir = std::move(pending.back());
    pending.pop_back();
    // The watch is added before the directory is listed. In the other order a child created
    // between the two steps would be missed; this way it can at worst be seen twice, and collect()
    // drops the repeat.
    if (int err = add_one(dir, nullptr); err != 0) {
      // A directory that appeared and went again lost nothing; any other
      // failure leaves changes unseen.
      if (report ? err != ENOENT : !gone_or_unreadable(err)) overflow.store(true);
      continue;
    }
    auto fd = open_no_symlinks(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      // With EACCES, for example, a directory found at registration is passed over quietly, while
      // one that appeared during the watch sets the flag.
      if (report ? fd.error() != ENOENT : !gone_or_unreadable(fd.error())) overflow.store(true);
      continue;
    }
    DIR* stream = ::fdopendir(fd->get());
    if (!stream) {
      overflow.store(true);
      continue;
    }
    // The stream now owns the descriptor and closedir() will close it, so the wrapper must let go
    // to avoid a second close. The number stays usable for fstatat() until then.
    int dfd = fd->release();
    for (;;) {
      // readdir() gives null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(stream);
      if (!e) {
        if (errno != 0 && report) overflow.store(true);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      Path child = join(dir, name);
      if (report && queue) enqueue_watch_event(*queue, overflow, WatcherEvent{WatcherKind::Create, {child}, false});
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not fill in the type, so it is asked for without following links; a
      // link to a directory is never descended into.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) pending.push_back(std::move(child));
    }
    ::closedir(stream);
  }
}

// A watch follows the directory, not its name, so after a move out of the tree it would go on
// reporting under the old path. The IN_IGNORED records that the removals cause find no entry in
// dirs_ and are skipped by read_events().
void InotifyWatchSource::forget_tree(const Path& top) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (it->first != root_wd_ && is_within(top, it->second)) {
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

FileResult<void> InotifyWatchSource::watch(const Path& dir, bool recursive, std::atomic<bool>& overflow) {
  root_ = dir;
  recursive_ = recursive;
  // Watched before its subdirectories are listed, so one created meanwhile still arrives as an
  // event.
  if (add_one(dir, &root_wd_) != 0) return fail(code::kWatchUnavailable, msg::kWatchDirectoryFailed);
  if (!recursive) return {};
  // The root's subdirectories, found by lstat (d_type) and never through a link.
  auto fd = open_no_symlinks(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return {};
  DIR* stream = ::fdopendir(fd->get());
  if (!stream) return {};
  int dfd = fd->release();
  std::vector<Path> subdirs;
  while (const dirent* e = ::readdir(stream)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.push_back(join(dir, name));
  }
  ::closedir(stream);
  // Nothing is reported for what is already there; the existing-match scan covers it when there is
  // a pattern.
  for (const auto& s : subdirs) add_tree(s, false, nullptr, overflow);
  return {};
}

void InotifyWatchSource::read_events(WatchQueue& queue, std::atomic<bool>& overflow) {
  alignas(inotify_event) char buf[kReadBytes];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0) {
    if (qova::base::retryable(errno)) return;
    // Queued before close(), since a closed queue refuses every push.
    enqueue_watch_event(queue, overflow, WatcherError{qova::base::errno_text(errno)});
    closed_ = true;
    queue.close();
    return;
  }
  // Once the root is gone the remaining records in the buffer are skipped.
  for (char* p = buf; p < buf + n && !closed_;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    // Records vary in length, and `len` counts the zero padding after the name: "a.txt" takes 16
    // bytes, so with the 16-byte header the next record is 32 bytes on. Stepping here, before any
    // `continue`, keeps the loop moving.
    p += sizeof(inotify_event) + ev->len;
    // Must come before the lookup: this record belongs to no watch (its wd is -1) and would be
    // skipped as a forgotten one.
    if (ev->mask & IN_Q_OVERFLOW) {
      enqueue_watch_event(queue, overflow, WatcherEvent{WatcherKind::Other, {}, true});
      continue;
    }
    auto it = dirs_.find(ev->wd);
    if (it == dirs_.end()) continue;  // a watch already forgotten
    const bool root = ev->wd == root_wd_;
    // The kernel has dropped this watch, for instance because the directory was deleted. For the
    // root that ends the stream.
    if (ev->mask & IN_IGNORED) {
      dirs_.erase(it);
      if (root) {
        closed_ = true;
        queue.close();
      }
      continue;
    }
    std::string name = ev->len ? std::string(ev->name, ::strnlen(ev->name, ev->len)) : std::string();
    if (name.empty()) {
      // Events of a directory itself: only the root's are news (its
      // parent is not watched).
      if (!root) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        enqueue_watch_event(queue, overflow, WatcherEvent{WatcherKind::Remove, {root_}, false});
        // Moved away, the root's paths no longer hold: the stream ends.
        closed_ = true;
        queue.close();
      } else if (ev->mask & (IN_ATTRIB | IN_MODIFY)) {
        enqueue_watch_event(queue, overflow, WatcherEvent{WatcherKind::Modify, {root_}, false});
      }
      continue;
    }
    Path path = join(it->second, name);
    enqueue_watch_event(queue, overflow, WatcherEvent{kind_of(ev->mask), {path}, false});
    // The directory's own event is queued first, then its contents. If "a" is made and "a/b.txt"
    // written before "a" is watched, the listing in add_tree() is what reports "b.txt".
    if (recursive_ && (ev->mask & IN_ISDIR)) {
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path, true, &queue, overflow);
      if (ev->mask & IN_MOVED_FROM) forget_tree(path);
    }
  }
}

WatchSource::Wake InotifyWatchSource::wait(WatchQueue& queue, std::atomic<bool>& overflow, Deadline deadline,
                                           const CancelToken& token, int extra_fd) {
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    // The kernel is read only when the queue is empty, so the records of one read always fit;
    // until then events wait in the kernel's own queue. The indexes below shift with this choice:
    // the cancel descriptor is at 1 when events are polled, else at 0.
    const bool native = !closed_ && queue.empty();
    const nfds_t native_at = n;
    if (native) fds[n++] = {fd_, POLLIN, 0};
    const nfds_t cancel_at = n;
    fds[n++] = {token.event_fd(), POLLIN, 0};
    const nfds_t extra_at = n;
    if (extra_fd >= 0) fds[n++] = {extra_fd, POLLIN, 0};
    // The timeout is taken again after an interruption.
    int r = qova::base::retry_eintr([&] { return ::poll(fds, n, qova::rt::poll_timeout_ms(deadline)); });
    if (r < 0) {
      // Told as Fed so that the caller looks at the queue again and finds it closed, instead of
      // polling a broken set forever.
      closed_ = true;
      queue.close();
      return Wake::Fed;
    }
    if (fds[cancel_at].revents || token.cancelled()) return Wake::Cancelled;
    if (extra_fd >= 0 && fds[extra_at].revents) return Wake::Extra;
    // Events passed over by an earlier return are not lost: they stay readable, and the next poll
    // reports them again.
    if (native && fds[native_at].revents) {
      read_events(queue, overflow);
      return Wake::Fed;
    }
    if (r == 0 || qova::rt::expired(deadline)) return Wake::TimedOut;
  }
}

WatchSourceFactory inotify_watch_sources() {
  return [](const Path& dir, bool recursive, std::atomic<bool>& overflow) -> FileResult<std::unique_ptr<WatchSource>> {
    auto source = QOVA_TRY(InotifyWatchSource::create());
    // The source is handed over already registered; if this fails, its destructor closes the
    // descriptor.
    QOVA_TRY(source->watch(dir, recursive, overflow));
    return std::unique_ptr<WatchSource>(std::move(source));
  };
}

// ---------------------------------------------------------------- start

FileResult<Json> watch_start(AppFilesState& state, const Path& canonical_dir, const WatchInput& input,
                             const CancelToken& abandoned, WatchReservation* reservation) {
  return watch_start_with(state, canonical_dir, input, abandoned, inotify_watch_sources(), reservation);
}

FileResult<Json> watch_start_with(AppFilesState& state, const Path& canonical_dir, const WatchInput& input,
                                  const CancelToken& abandoned, const WatchSourceFactory& sources,
                                  WatchReservation* reservation) {
  if (!qova::base::Uuid::parse(input.watch_id)) return fail(code::kInvalidWatchId, msg::kWatchIdInvalid);
  // The thread id must have 1 to kMaxThreadIdBytes bytes and the timeout 1 to
  // kMaxWatchTimeoutSeconds seconds. All checks come before registration, so refused input leaves
  // no entry behind.
  if (input.thread_id.empty() || input.thread_id.size() > kMaxThreadIdBytes || input.timeout_seconds == 0 ||
      input.timeout_seconds > kMaxWatchTimeoutSeconds)
    return fail(code::kInvalidWatch, msg::kWatchParametersInvalid);
  struct stat st;
  if (::stat(canonical_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(code::kNotADirectory, msg::kWatchNotADirectory);
  NameMatcher matcher;
  if (input.pattern) {
    auto re = QOVA_TRY(glob_regex(*input.pattern));
    matcher = NameMatcher(std::move(re));
  }

  WatchQueue queue;
  std::atomic<bool> overflow{false};
  // From here on changes are being recorded, so nothing is missed while the watch registers and
  // scans.
  auto source = QOVA_TRY(sources(canonical_dir, input.recursive, overflow));

  CancelToken token = abandoned.child();
  // A reservation is used only when it was made for this id; otherwise the watch registers itself.
  // If either fails, the function returns before ActiveWatch exists and so does not touch an entry
  // it does not own.
  if (reservation && reservation->watch_id() == input.watch_id)
    QOVA_TRY(reservation->arm(token));
  else
    QOVA_TRY(state.register_watch(input.watch_id, token));
  // Declared after the source and the queue, so it is destroyed before them: the token is
  // cancelled and the entry removed while both still exist.
  ActiveWatch active(state, input.watch_id, token);
  WatchRun run(state, canonical_dir, input, std::move(matcher), *source, queue, overflow, token);
  return run.run();
}

// Absent parts leave their keys out: no "events" for null `pairs`, no "path" for nullopt.
Json watch_value(AppFilesState& state, const WatchInput& input, std::string_view kind, const std::optional<Path>& path,
                 const std::vector<WatchPair>* pairs, bool rescan_required) {
  Json out = Json::object();
  if (pairs) {
    Json events = Json::array();
    for (const auto& p : *pairs) {
      Json e = Json::object();
      e["kind"] = p.kind;
      e["path"] = path_text(p.path);
      events.push_back(std::move(e));
    }
    out["events"] = std::move(events);
  }
  out["kind"] = std::string(kind);
  if (path) out["path"] = path_text(*path);
  out["rescanRequired"] = rescan_required;
  // Each call takes a new sequence number, so build a value only for an answer that will be sent.
  out["sequence"] = state.next_watch_sequence();
  out["threadId"] = input.thread_id;
  out["watchId"] = input.watch_id;
  return out;
}

}  // namespace qova_desktop_app_lib::files
