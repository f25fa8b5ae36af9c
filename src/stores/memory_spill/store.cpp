/*
 * Keeps records as files in per-session folders and bounds the sessions, open writers and bytes in
 * use. A session is opened first; a record then goes through begin, appends in offset order and
 * finish, and can be read after that. Until finish it has a writer, and a missing writer is what
 * marks it committed. Appends queue their bytes, so a failed write surfaces at a later append or
 * at finish, which then drops the record. MemorySpillState and Store share the generation counter:
 * raising it makes session() refuse older sessions before their folders are deleted.
 */
#include "src/stores/memory_spill/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/folder_at.h"
#include "platform/base/utf8.h"
#include "platform/base/uuid.h"

namespace qova_desktop_app_lib::memory_spill {
namespace {

using qova::base::fail;

std::unexpected<Error> io_fail(int err) { return fail(qova::base::os_error_text(err)); }
std::unexpected<Error> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

std::string new_id() { return qova::base::Uuid::v4().to_string(); }

// A name is one of ours only in the lower-case hyphenated form.
bool is_canonical_uuid(const std::string& name) {
  if (!qova::base::is_valid_utf8(name)) return false;
  auto parsed = qova::base::Uuid::parse(name);
  // Printing the parsed id again rejects spellings that parse but that new_id() would not produce,
  // such as upper-case digits, so the sweep of dead folders leaves those names alone.
  return parsed && parsed->to_string() == name;
}

// Bytes of a chunk handed to one write call. The page cache holds a write
// in blocks of memory as large as the call (up to a few MiB); blocks that
// large are often first made by compacting memory, in the writing thread
// and with interrupts to every other processor, which costs more than the
// write itself and slows the main thread meanwhile.
constexpr std::size_t kWritePiece = 64 * 1024;

// Writes all of `bytes`; 0 or the error number (-1 when a write made no
// progress).
int write_whole(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the next one starts at `done`. A 150 KiB chunk
    // needs at least three calls: 64, 64 and 22 KiB.
    const ssize_t n = qova::base::write_some(fd, bytes.data() + done, std::min(bytes.size() - done, kWritePiece));
    if (n < 0) return errno;
    // A write that keeps taking nothing would loop here forever. Error numbers are positive, so -1
    // cannot be mistaken for one.
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// A committed record for reading. Record files are only ever made by the
// store, as regular files: one that is now a link is not followed, and one
// that is anything else is refused without waiting on it (a folder as
// EISDIR; a FIFO, a device or a socket as EINVAL).
Result<qova::base::UniqueFd> open_record(int folder, const std::string& name) {
  qova::base::UniqueFd fd(qova::base::retry_eintr(
      [&] { return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd) return io_fail(errno);
  struct stat st {};
  // The type comes from the descriptor, not the name, so the file checked is the file read, even
  // if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  if (S_ISDIR(st.st_mode)) return io_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return io_fail(EINVAL);
  return fd;
}

// The sentence of a failed chunk write (write_whole's result).
std::unexpected<Error> write_failed(int err) { return err < 0 ? refuse(msg::kWriteWhole) : io_fail(err); }

// A folder of the store, opened without following a link in its place.
Result<qova::base::UniqueFd> open_store_folder(int dirfd, const std::string& name) {
  auto folder = qova::base::open_folder_at(dirfd, name);
  if (!folder) return io_fail(folder.error());
  return std::move(*folder);
}

std::string part_name(const std::string& id) { return id + ".part"; }
std::string bin_name(const std::string& id) { return id + ".bin"; }

}  // namespace

Result<qova::base::UniqueFd> lock_file(const Path& path, bool create) {
  return lock_file_at(AT_FDCWD, path.native(), create);
}

Result<qova::base::UniqueFd> lock_file_at(int dirfd, const std::string& name, bool create) {
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  qova::base::UniqueFd fd(::openat(dirfd, name.c_str(), flags, 0600));
  if (!fd) return io_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(msg::kInvalidLockFile);
  // A lock held elsewhere fails at once, which ensure_ownership() takes as the sign of a living
  // owner. The caller must keep the returned descriptor, since closing it gives up the lock.
  if (qova::base::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) return io_fail(errno);
  return fd;
}

Result<std::string> owner(std::string_view window_label) {
  if (window_label != kMainOwner) return refuse(msg::kMainOnly);
  return std::string(kMainOwner);
}

// ---------------------------------------------------------------- session

Result<std::string> Session::begin(std::uint64_t bytes) {
  // Committed records have no writer, so they do not use up kMaxOpenWriters: with four unfinished
  // records in this session a fifth is refused, however many are committed.
  std::size_t open_writers = 0;
  for (const auto& [id, record] : records_)
    if (record.writer) ++open_writers;
  if (bytes == 0 || bytes > kMaxRecordBytes || open_writers >= kMaxOpenWriters) return refuse(msg::kQuota);
  // The held descriptor stays usable after the folder is renamed. Files made through it would then
  // lie where remove_folder(), which goes by name, does not find them.
  if (!folder_in_place()) return io_fail(ENOENT);
  std::string id = new_id();
  qova::base::StagedFileOptions options;
  options.temp_name = part_name(id);
  options.mode = 0666;
  options.exact_mode = false;
  qova::base::AtomicFailure failure;
  options.failure = &failure;
  auto file = qova::base::StagedFile::create_at(folder_.get(), std::move(options));
  if (!file) return io_fail(failure.error != 0 ? failure.error : EIO);
  Record record;
  record.size = bytes;
  record.writer = std::make_unique<RecordWriter>(std::move(*file));
  records_.emplace(id, std::move(record));
  // The announced size is reserved in full before any byte arrives, so Store::begin() can add up
  // what is promised; remove() gives back the same amount.
  reserved_ += bytes;
  return id;
}

RecordWriter::RecordWriter(qova::base::StagedFile file) : file_(std::move(file)) {
  file_.flush_behind(std::make_unique<qova::rt::FlushBehind>(file_.fd(), qova::rt::FlushBehind::Options{}));
}

RecordWriter::Start RecordWriter::post(std::vector<std::uint8_t>&& chunk, bool start_now) {
  // The task keeps `this`, so a writer must stay at one address. Record holds it by unique_ptr, so
  // moving a Session moves the pointer and not the writer.
  auto task = [this, data = std::move(chunk)] { write(data); };
  if (start_now)
    writes_.post(std::move(task));
  else
    writes_.post_unstarted(std::move(task));
  return writes_.starter();
}

void RecordWriter::write(std::span<const std::uint8_t> chunk) {
  // Writes go to the file's current position, so after a failed or partial one the next chunk
  // would land at the wrong offset.
  if (failure() != 0) return;
  if (int err = write_whole(file_.fd(), chunk); err != 0) {
    failure_.store(err, std::memory_order_release);
    return;
  }
  written_ += chunk.size();
  // The flusher is told the total so far, not the size of this chunk: after two chunks of 1 MiB it
  // gets 2097152.
  file_.flusher()->wrote(static_cast<off_t>(written_));
}

Result<Record*> Session::next_chunk(const std::string& id, std::uint64_t offset, std::size_t size) {
  auto it = records_.find(id);
  if (it == records_.end()) return refuse(msg::kUnknownRecord);
  // The offset must equal the bytes accepted so far, which rules out gaps and repeats. With size
  // 10 and 6 accepted, offset 6 and at most 4 bytes pass. `written` does not exceed `size`, so the
  // subtraction cannot wrap. The writer test catches an empty chunk, which would otherwise fit a
  // committed record.
  Record& record = it->second;
  // A committed record has written == size, so any further chunk passes it.
  if (offset != record.written || size > record.size - record.written || !record.writer)
    return refuse(msg::kChunkOffset);
  return &record;
}

Result<void> Session::append(const std::string& id, std::uint64_t offset, std::vector<std::uint8_t>&& chunk) {
  Record* record = QOVA_TRY(next_chunk(id, offset, chunk.size()));
  // An error found here belongs to an earlier chunk or its flush, as this one is not queued yet.
  // The record can no longer become whole, so it goes, and its reservation with it.
  if (int err = record->writer->settle(kWritesBehind - 1); err != 0) {
    remove(id);
    return write_failed(err);
  }
  const std::size_t size = chunk.size();
  record->writer->post(std::move(chunk), true);
  record->written += size;
  return {};
}

std::optional<RecordWriter::Start> Session::append_if_ready(const std::string& id, std::uint64_t offset,
                                                            std::vector<std::uint8_t>& chunk) {
  auto record = next_chunk(id, offset, chunk.size());
  // The reason is dropped here; append() with the untouched chunk makes the same check and reports
  // it.
  if (!record) return std::nullopt;
  RecordWriter& writer = *(*record)->writer;
  // A failed record is left in place, because removing it would wait for its writes. The next
  // append() or finish() deals with it.
  if (writer.failure() != 0 || writer.behind() >= kWritesBehind) return std::nullopt;
  const std::size_t size = chunk.size();
  auto start = writer.post(std::move(chunk), false);
  (*record)->written += size;
  return start;
}

Result<void> Session::finish(const std::string& id) {
  auto it = records_.find(id);
  if (it == records_.end()) return refuse(msg::kUnknownRecord);
  Record& record = it->second;
  if (record.written != record.size) return refuse(msg::kIncomplete);
  if (!record.writer) return refuse(msg::kCommitted);
  // `written` counts accepted bytes, some of which may still be queued. Without this wait the
  // commit could rename a file that lacks its last chunks.
  if (int err = record.writer->settle(); err != 0) {
    remove(id);
    return write_failed(err);
  }
  // fsync, rename to ".bin", fsync of the session folder. A failed first
  // flush leaves the record as it was, to be finished again.
  qova::base::StagedFile& file = record.writer->file();
  if (!file.commit(bin_name(id))) {
    // Copied out, because remove() destroys the writer and the file along with it.
    const auto failed = file.failure();
    if (failed.step == qova::base::AtomicStep::Fsync && file.is_open()) return io_fail(failed.error);
    // After other failures the file may bear either name; remove() tries both.
    remove(id);
    return io_fail(failed.error);
  }
  // From here the record counts as committed: read() accepts it, and its place among the open
  // writers is free.
  record.writer.reset();
  return {};
}

Result<std::vector<std::uint8_t>> Session::read(const std::string& id, std::uint64_t offset,
                                                std::uint64_t length) const {
  auto it = records_.find(id);
  if (it == records_.end()) return refuse(msg::kUnknownRecord);
  const Record& record = it->second;
  // `offset` is compared with the size first, so `size - offset` cannot wrap, as a sum of offset
  // and length could. For a record of 100 bytes, offset 90 with length 10 passes and length 11
  // does not.
  if (length == 0 || length > kMaxChunkBytes || record.writer || offset > record.size || length > record.size - offset)
    return refuse(msg::kInvalidReadRange);
  auto file = QOVA_TRY(open_record(folder_.get(), bin_name(id)));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length), 0);
  const ssize_t n = qova::base::pread_exact(file.get(), out.data(), out.size(), static_cast<off_t>(offset));
  if (n < 0) return io_fail(errno);
  // The range lies within the committed size, so a short read means that the file has shrunk on
  // disk; the partial bytes are dropped.
  if (static_cast<std::size_t>(n) < out.size()) return refuse(msg::kFillBuffer);
  return out;
}

// Works before and after the commit. Erasing the record waits for its queued writes, then both
// file names are tried and a missing one is ignored. An unknown id changes nothing, so the
// reservation is not given back twice.
void Session::remove(const std::string& id) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  reserved_ -= it->second.size;
  records_.erase(it);  // closes the writer
  ::unlinkat(folder_.get(), part_name(id).c_str(), 0);
  ::unlinkat(folder_.get(), bin_name(id).c_str(), 0);
}

bool Session::folder_in_place() const {
  struct stat at {
  }, held{};
  // Device and inode together identify a folder, so a new folder under the old name is told apart.
  // A link is not followed and fails the directory test.
  return ::fstatat(parent_.get(), name_.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(at.st_mode) &&
         ::fstat(folder_.get(), &held) == 0 && at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

int Session::remove_folder() const {
  auto removed = qova::base::remove_tree_at(parent_.get(), name_);
  return removed ? 0 : removed.error();
}

// ------------------------------------------------------------------ store

Result<void> Store::ensure_ownership() {
  // The root is the parent of the process folder, so a bare name or "/", which is its own parent,
  // cannot be used.
  if (!process_dir_.has_parent_path() || process_dir_.parent_path() == process_dir_) return refuse(msg::kInvalidRoot);
  Path root = process_dir_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return io_fail(ec.value());
  auto root_fd = QOVA_TRY(open_store_folder(AT_FDCWD, root.native()));
  // Held until this function returns. A new folder whose lock file exists but is not locked yet
  // would look dead to another copy's sweep, and this lock keeps the two apart. If another copy
  // holds it, the open fails at once and a later one tries again.
  auto coordinator = QOVA_TRY(lock_file_at(root_fd.get(), std::string(kCoordinatorLock), true));

  std::filesystem::directory_iterator it(root, ec);
  if (ec) return io_fail(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail(ec.value());
    const auto& entry = *it;
    std::string name = entry.path().filename().native();
    if (!is_canonical_uuid(name)) continue;
    // An entry whose type cannot be read is skipped; its error is kept out of `ec`, which stands
    // for the scan itself.
    std::error_code type_ec;
    auto status = entry.symlink_status(type_ec);
    if (type_ec || !std::filesystem::is_directory(status)) continue;
    auto dead = qova::base::open_folder_at(root_fd.get(), name);
    if (!dead) continue;
    // The system drops a flock when its last descriptor closes, also after a crash, so getting it
    // proves that the owner has ended. The lock file is not created here: a folder without one
    // would otherwise pass as dead and be deleted.
    auto dead_lock = lock_file_at(dead->get(), std::string(kOwnerLock), false);
    if (!dead_lock) continue;  // missing, not ours, or its owner is alive
    if (auto removed = qova::base::remove_tree_at(root_fd.get(), name); !removed) return io_fail(removed.error());
  }
  // An iterator that fails to advance becomes the end iterator and leaves the loop with `ec` set;
  // without this test a broken scan would pass for a complete one.
  if (ec) return io_fail(ec.value());

  const std::string mine_name = process_dir_.filename().native();
  if (::mkdirat(root_fd.get(), mine_name.c_str(), 0777) != 0) return io_fail(errno);
  auto mine_fd = QOVA_TRY(open_store_folder(root_fd.get(), mine_name));
  auto mine = QOVA_TRY(lock_file_at(mine_fd.get(), std::string(kOwnerLock), true));
  // Set after the last step that can fail: owned() tests the lock, and open() relies on the folder
  // descriptor once that is true.
  owner_lock_ = std::move(mine);
  process_fd_ = std::move(mine_fd);
  return {};
}

Result<std::string> Store::open(const std::string& owner, std::uint64_t generation) {
  // The caller read this generation earlier. If clear_owner() has raised the counter since,
  // session() would refuse the new session from the start.
  if (generation != generation_->load(std::memory_order_acquire)) return refuse(msg::kSessionEnded);
  // Ended sessions count too until take_retired() has moved them out.
  if (sessions_.size() >= kMaxSessions) return refuse(msg::kSessionLimit);
  if (!owned()) {
    QOVA_TRY(ensure_ownership());
  }
  std::string id = new_id();
  if (::mkdirat(process_fd_.get(), id.c_str(), 0777) != 0) return io_fail(errno);
  auto folder = QOVA_TRY(open_store_folder(process_fd_.get(), id));
  // The session gets its own descriptor of the process folder, so it can still delete its folder
  // once it has been moved out of the store.
  qova::base::UniqueFd parent(::fcntl(process_fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!parent) return io_fail(errno);
  sessions_.emplace(id, Session(owner, id, std::move(parent), std::move(folder), generation));
  return id;
}

Result<Session*> Store::session(const std::string& owner, const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.owner() != owner ||
      it->second.generation() != generation_->load(std::memory_order_acquire))
    return refuse(msg::kSessionEnded);
  return &it->second;
}

Result<std::string> Store::begin(const std::string& owner, const std::string& session_id, std::uint64_t bytes) {
  // The sum covers the sessions still in the map, by announced sizes, and is checked before each
  // addition so that it cannot wrap. With 1.5 GiB reserved, a record of 512 MiB just fits and one
  // byte more is refused.
  std::uint64_t total = bytes;
  for (const auto& [id, s] : sessions_) {
    if (s.reserved() > std::numeric_limits<std::uint64_t>::max() - total) return refuse(msg::kProcessQuota);
    total += s.reserved();
  }
  if (total > kMaxProcessBytes) return refuse(msg::kProcessQuota);
  auto* s = QOVA_TRY(session(owner, session_id));
  return s->begin(bytes);
}

Result<void> Store::clear(const std::string& owner, const std::string& session_id) {
  QOVA_TRY(session(owner, session_id));
  // The check above guarantees that the node is not empty, which mapped() requires. The session
  // leaves the map even when deleting its folder fails below.
  auto node = sessions_.extract(session_id);
  node.mapped().close_records();  // closes its writers first
  if (int err = node.mapped().remove_folder(); err != 0) return io_fail(err);
  return {};
}

std::vector<Session> Store::take_retired(const std::string& owner, std::uint64_t generation) {
  std::vector<Session> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Strictly older: for generation 3, sessions of 0 to 2 are taken and those of 3 stay. Moving
    // them out closes nothing, so the slow part can follow without the lock.
    if (it->second.owner() == owner && it->second.generation() < generation) {
      out.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// ------------------------------------------------------------------ state

MemorySpillState::MemorySpillState(const Path& local_data_dir)
    : generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      store_(std::make_shared<qova::rt::PoisonableMutex<Store>>(
          local_data_dir / kRootName / qova::base::Uuid::v4().to_string(), generation_)) {}

void MemorySpillState::clear_owner(std::string_view label) const {
  if (label != kMainOwner) return;
  // fetch_add returns the old value, so `g` is the new one: from 4 the counter goes to 5, and
  // sessions of 4 or less are retired.
  std::uint64_t g = generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
  // The task holds the store itself and not `this`, so it does not depend on the state object's
  // lifetime.
  qova::rt::spawn_blocking([store = store_, g] {
    std::vector<Session> retired;
    {
      auto guard = store->lock_or(msg::kLockFailed);
      if (!guard) return;
      retired = (*guard)->take_retired(std::string(kMainOwner), g);
    }
    // The guard is gone by now, so commands of the new page need not wait for these deletions.
    // Records close first, which lets their queued writes end before the folder is removed.
    for (auto& session : retired) {
      session.close_records();
      session.remove_folder();  // errors are ignored
    }
  });
}

}  // namespace qova_desktop_app_lib::memory_spill
