#pragma once
// The spill store: records that the main page moves out of its memory
// (encrypted inactive chat threads), kept as opaque bytes on local disk.
//
// Layout under the application local data directory:
//
//   inactive-memory/                      the root, shared by every running copy
//     .coordinator.lock                   serialises ownership procedures
//     <process id>/                       one per running copy (a random UUID)
//       .owner.lock                       locked for the whole life of the copy
//       <session id>/                     one per open session
//         <record id>.part | .bin         being written | committed
//
// A copy takes ownership of its folder at its first session open: under
// the coordinator lock it deletes the folders of copies that have ended
// (their owner lock can be taken), then makes and locks its own. Locks are
// flock(2) locks that never wait; lock files are opened without following
// links and without blocking, and must be regular files.
//
// The bytes of a record are never interpreted and never logged.
//
// Threading: the Store is guarded by one mutex (MemorySpillState::store);
// every operation, file I/O included, runs through work() in a command
// body that is a Lane::Blocking row. The one exception is an append that
// needs no wait, which the main thread hands to its record's writes
// (RecordWriter) under a lock that was free; the writes run on the
// blocking pool behind the answers, and everything that needs them done
// (finish, remove, clear, retiring a session) waits for them under the
// lock. The generation counter sits outside that mutex: clear_owner()
// bumps it at once, which ends every session opened before, also while an
// operation holds the lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/staged_file.h"
#include "platform/rt/blocking.h"
#include "platform/rt/flush_behind.h"
#include "platform/rt/poisonable_mutex.h"
#include "platform/rt/pool.h"

namespace qova_desktop_app_lib::memory_spill {

using Path = std::filesystem::path;
using qova::base::Error;
using qova::base::Result;

namespace msg {
inline constexpr std::string_view kMainOnly = "Inactive storage is main-window only";
inline constexpr std::string_view kLockFailed = "Inactive storage lock failed";
inline constexpr std::string_view kSessionEnded = "Inactive data session ended";
inline constexpr std::string_view kInvalidRoot = "Invalid inactive root";
inline constexpr std::string_view kInvalidLockFile = "Invalid inactive ownership file";
inline constexpr std::string_view kSessionLimit = "Inactive session limit reached";
inline constexpr std::string_view kQuota = "Inactive storage quota exceeded";
inline constexpr std::string_view kProcessQuota = "Inactive process storage quota exceeded";
inline constexpr std::string_view kInvalidChunk = "Invalid inactive chunk";
inline constexpr std::string_view kInvalidReadRange = "Invalid inactive read range";
inline constexpr std::string_view kMissingHeader = "Missing inactive header";
inline constexpr std::string_view kInvalidOffset = "Invalid inactive offset";
inline constexpr std::string_view kUnknownRecord = "Unknown inactive record";
inline constexpr std::string_view kChunkOffset = "Invalid inactive chunk offset";
inline constexpr std::string_view kIncomplete = "Incomplete inactive record";
inline constexpr std::string_view kCommitted = "Inactive record already committed";
inline constexpr std::string_view kFillBuffer = "failed to fill whole buffer";
inline constexpr std::string_view kWriteWhole = "failed to write whole buffer";
}  // namespace msg

inline constexpr std::string_view kRootName = "inactive-memory";
inline constexpr std::string_view kCoordinatorLock = ".coordinator.lock";
inline constexpr std::string_view kOwnerLock = ".owner.lock";
inline constexpr std::string_view kMainOwner = "main";

inline constexpr std::size_t kMaxSessions = 4;
inline constexpr std::uint64_t kMaxRecordBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxProcessBytes = 1ull << 31;
inline constexpr std::size_t kMaxOpenWriters = 4;
inline constexpr std::size_t kMaxChunkBytes = 1u << 20;

// Opens `path` read-write (creating it, mode 600, only when `create`),
// never following a final link and never blocking on the open, checks that
// it is a regular file and takes an exclusive flock without waiting. The
// lock lasts as long as the descriptor is open. The _at form opens `name`
// in the folder open as `dirfd`.
Result<qova::base::UniqueFd> lock_file(const Path& path, bool create);
Result<qova::base::UniqueFd> lock_file_at(int dirfd, const std::string& name, bool create);

// The ".part" file of a record being written (a staged file, renamed to
// ".bin" at finish), and the writes of its chunks: they run on the blocking
// pool one at a time, in order, each at the file's current position, while
// the next chunks cross the bridge, and flushes bring them to the disk
// behind them. The first write or flush
// that fails is kept (the rest are skipped) for the record's next append
// or its finish to report. Destroying it waits for the queued writes and
// flushes, which use its descriptor.
class RecordWriter {
 public:
  using Start = qova::rt::SerialQueue::Starter;

  explicit RecordWriter(qova::base::StagedFile file);

  qova::base::StagedFile& file() { return file_; }
  // Queues the write of `chunk`, behind the ones queued before it. Posted
  // unstarted, it waits for the Start given (or for the next settle()).
  Start post(std::vector<std::uint8_t>&& chunk, bool start_now);
  // Writes queued and not yet done.
  std::size_t behind() const { return writes_.pending(); }
  // The error of the first failed write or flush without waiting: 0 while
  // none failed, an error number, or -1 for a write that made no progress.
  int failure() const {
    const int write = failure_.load(std::memory_order_acquire);
    return write != 0 || !file_.flusher() ? write : file_.flusher()->error();
  }
  // Waits until at most `keep` writes are queued (and, for none, until the
  // flushes they started are done); then failure().
  int settle(std::size_t keep = 0) {
    writes_.wait_pending_at_most(keep);
    if (keep == 0 && file_.flusher()) file_.flusher()->drain();
    return failure();
  }

 private:
  void write(std::span<const std::uint8_t> chunk);

  // Its flusher brings the written bytes to the disk behind the writes, so
  // that the flush at finish has little left to do.
  qova::base::StagedFile file_;
  std::atomic<int> failure_{0};
  // Touched only by the writes, one at a time: the bytes written.
  std::uint64_t written_ = 0;
  qova::rt::SerialQueue writes_;  // last: it goes first, waiting for the writes
};

// Chunks of one record written behind its appends at most (so at most
// 4 MiB held per record).
inline constexpr std::size_t kWritesBehind = 4;

struct Record {
  std::uint64_t size = 0;
  std::uint64_t written = 0;             // accepted so far, whether or not on disk yet
  std::unique_ptr<RecordWriter> writer;  // while the record is being written
};

// A session's folder is held open from its creation (opened without
// following a link, relative to the process folder's descriptor), and every
// record file is made, renamed, read and removed relative to it: a link put
// in the folder's place never leads a record outside the store.
class Session {
 public:
  Session(std::string owner, std::string name, qova::base::UniqueFd parent, qova::base::UniqueFd folder,
          std::uint64_t generation)
      : owner_(std::move(owner)),
        name_(std::move(name)),
        parent_(std::move(parent)),
        folder_(std::move(folder)),
        generation_(generation) {}

  const std::string& owner() const { return owner_; }
  // Closes every record's writer, waiting for its writes; a record not
  // committed loses its file.
  void close_records() { records_.clear(); }
  // Removes the session's folder and what it holds (a link in its place is
  // removed, not followed); 0 or the errno.
  int remove_folder() const;
  std::uint64_t generation() const { return generation_; }
  std::uint64_t reserved() const { return reserved_; }
  const std::map<std::string, Record>& records() const { return records_; }

  Result<std::string> begin(std::uint64_t bytes);
  // Takes the chunk for the record's writes once at most kWritesBehind - 1
  // of them are queued; a write that failed meanwhile removes the record
  // and is reported here.
  Result<void> append(const std::string& id, std::uint64_t offset, std::vector<std::uint8_t>&& chunk);
  // append() where nothing may wait (the main thread): nothing, the chunk
  // untouched, when the chunk is refused, a write failed or the writes are
  // kWritesBehind behind. The write waits for the Start it gives.
  std::optional<RecordWriter::Start> append_if_ready(const std::string& id, std::uint64_t offset,
                                                     std::vector<std::uint8_t>& chunk);
  Result<void> finish(const std::string& id);
  Result<std::vector<std::uint8_t>> read(const std::string& id, std::uint64_t offset, std::uint64_t length) const;
  void remove(const std::string& id);

 private:
  // The record that takes `size` bytes at `offset` next, or the sentence.
  Result<Record*> next_chunk(const std::string& id, std::uint64_t offset, std::size_t size);
  // The folder opened at the session's start still has the session's name.
  bool folder_in_place() const;

  std::string owner_;
  std::string name_;             // the session id: the folder's name in the process folder
  qova::base::UniqueFd parent_;  // the process folder
  qova::base::UniqueFd folder_;
  std::map<std::string, Record> records_;
  std::uint64_t generation_;
  std::uint64_t reserved_ = 0;
};

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

class Store {
 public:
  Store(Path process_dir, Counter generation)
      : process_dir_(std::move(process_dir)), generation_(std::move(generation)) {}

  const Path& process_dir() const { return process_dir_; }
  bool owned() const { return static_cast<bool>(owner_lock_); }
  std::size_t session_count() const { return sessions_.size(); }

  // Takes ownership of the process folder (see the top of this file).
  Result<void> ensure_ownership();

  Result<std::string> open(const std::string& owner, std::uint64_t generation);
  // The live session: in the map, of this owner, of the current generation.
  Result<Session*> session(const std::string& owner, const std::string& id);
  Result<std::string> begin(const std::string& owner, const std::string& session_id, std::uint64_t bytes);
  Result<void> clear(const std::string& owner, const std::string& session_id);
  // Removes from the map every session of `owner` older than `generation`.
  std::vector<Session> take_retired(const std::string& owner, std::uint64_t generation);

 private:
  Path process_dir_;
  Counter generation_;
  std::map<std::string, Session> sessions_;
  qova::base::UniqueFd owner_lock_;
  // The process folder, opened without following links when it was made.
  qova::base::UniqueFd process_fd_;
};

using SharedStore = std::shared_ptr<qova::rt::PoisonableMutex<Store>>;

// The managed state: one store and one generation counter per process.
class MemorySpillState {
 public:
  // Nothing is touched on disk; the process id is drawn here.
  explicit MemorySpillState(const Path& local_data_dir);

  // For a page load or the destruction of the main window ("main" only):
  // ends every session opened so far and deletes them in the background.
  // Never waits for the store.
  void clear_owner(std::string_view label) const;

  const SharedStore& store() const { return store_; }
  const Counter& generation() const { return generation_; }
  std::uint64_t current_generation() const { return generation_->load(std::memory_order_acquire); }

 private:
  Counter generation_;
  SharedStore store_;
};

// The owner of a calling window: "main", or kMainOnly for any other label.
Result<std::string> owner(std::string_view window_label);

// Runs `operation` on the locked store, here: the commands are
// Lane::Blocking rows, so this already is the blocking pool. Fails with
// kSessionEnded when the generation is no longer `expected` before or after
// the operation (its result is then dropped), and with kLockFailed when the
// store's mutex is poisoned.
template <class T>
Result<T> work(const MemorySpillState& state, std::uint64_t expected, std::function<Result<T>(Store&)> operation) {
  SharedStore store = state.store();
  Counter counter = state.generation();
  auto ran = store->with_or(msg::kLockFailed, [&](Store& s) -> Result<T> {
    if (counter->load(std::memory_order_acquire) != expected) return qova::base::fail(msg::kSessionEnded);
    Result<T> out = operation(s);
    if (counter->load(std::memory_order_acquire) != expected) return qova::base::fail(msg::kSessionEnded);
    return out;
  });
  return QOVA_TRY(std::move(ran));
}

}  // namespace qova_desktop_app_lib::memory_spill
