#pragma once
// Streamed exports and one-shot saves of content the web client holds, to
// a place the user picks in the save dialog.
//
// An export writes into a temporary sibling ".qova-save-<uuid>.tmp" of the
// destination (created exclusively, mode 0666 less the umask) and renames
// it over the destination at finish, after a full flush to the disk. It
// belongs to the webview that began it: only that label may append to,
// finish or cancel it, and all of a label's exports are cancelled when its
// webview starts loading a page or its window is destroyed. A per-label
// generation, raised by that cancellation, keeps an export whose dialog was
// open at that moment from ever being registered. At most 8 exports live
// at once.
//
// Temporary files never outlive their session: destroying a session closes
// its file and deletes the temporary file, unless the session committed
// (the rename happened), so a finished export is never unlinked.
//
// Lock order: a session's lock may be held while the registry's is taken,
// never the other way round. The registry's lock is held only for map
// operations, never across file work or the dialog.
//
// Every failure is one plain sentence (qova::base::Error's message).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/staged_file.h"
#include "platform/base/uuid.h"
#include "platform/rt/blocking.h"
#include "platform/rt/poisonable_mutex.h"
#include "src/files/paths.h"
#include "src/files/safe_fs.h"
#include "src/files/save_picker.h"

namespace qova_desktop_app_lib::files {

class RecordedTemp;

inline constexpr std::size_t kMaxExportChunkBytes = 1'048'576;
inline constexpr std::size_t kMaxLiveExports = 8;
// Chunks of one export written behind at most (so at most 4 MiB held).
inline constexpr std::size_t kWritesBehind = 4;
// The written bytes of an export reach the disk by flushes of this many
// at a time, which run while the writes go on.
inline constexpr std::uint64_t kFlushStep = 16u << 20;
// Bytes of an export the flushes may trail its writes by: beyond that the
// writes wait for the disk, so the final flush finds at most this much (and
// what is still queued) left to write.
inline constexpr std::uint64_t kWritebackLag = 64u << 20;
inline constexpr std::string_view kSaveTempPrefix = ".qova-save-";
// The temporary files of live exports are listed, with their device and
// inode, in the record of file temporaries (recovery.h), so that a crash's
// leftovers in the save folders go at the next start. Older runs kept them
// in a record of their own, by path alone.
inline constexpr std::string_view kExportTempRecordName = "file-export-temps";

// At start: retires an older run's record at `record_file`. Its entries
// name files by path alone, which does not say that what has such a name
// now is what that run made: the files are left.
void remove_old_export_temps(const Path& record_file);

namespace export_msg {
inline constexpr std::string_view kDialogClosed = "The save dialog closed unexpectedly.";
inline constexpr std::string_view kNotLocal = "Only local filesystem destinations are supported.";
inline constexpr std::string_view kRegistryUnavailable = "The file export registry is unavailable.";
inline constexpr std::string_view kNoParent = "The save destination has no parent folder.";
inline constexpr std::string_view kPrepareFailed = "Couldn't prepare the file for saving.";
inline constexpr std::string_view kTooMany = "Too many file exports are already running.";
inline constexpr std::string_view kMissingHandle = "Missing file export handle.";
inline constexpr std::string_view kInvalidOffset = "Invalid file export offset.";
inline constexpr std::string_view kRawChunk = "The file chunk must be raw bytes of at most 1 MiB.";
inline constexpr std::string_view kInvalidHandle = "Invalid file export handle.";
inline constexpr std::string_view kNotActive = "The file export is no longer active.";
inline constexpr std::string_view kSessionUnavailable = "The file export is unavailable.";
inline constexpr std::string_view kChunkSize = "The file chunk must contain at most 1 MiB.";
inline constexpr std::string_view kOutOfOrder = "The file chunks arrived out of order.";
inline constexpr std::string_view kWriteFailed = "Couldn't write the file.";
inline constexpr std::string_view kCommitFailed = "Couldn't commit the saved file.";
inline constexpr std::string_view kCancelFailed = "Couldn't cancel the file export.";
inline constexpr std::string_view kDecodeFailed = "Couldn't decode the file for saving.";
}  // namespace export_msg

template <class T>
using SaveResult = qova::base::Result<T>;

// The proposed file name: trimmed of Unicode white space, / \ : * ? " < > |
// replaced by "_" one for one, "download" when nothing is left.
std::string safe_leaf_name(std::string_view suggested);

// The save dialog with safe_leaf_name(suggested): a local absolute path,
// nullopt when dismissed, or its failure sentence.
SaveResult<std::optional<Path>> pick_save_path(SavePicker& picker, std::string_view suggested);

class ExportSession {
 public:
  // Creates the temporary file beside `destination`: "The save destination
  // has no parent folder." or "Couldn't prepare the file for saving.".
  static SaveResult<ExportSession> open(const Path& destination);

  ExportSession(ExportSession&& other) noexcept;
  ExportSession& operator=(ExportSession&&) = delete;
  ExportSession(const ExportSession&) = delete;
  ~ExportSession();

  // Appends one chunk at `offset`, which must equal the bytes accepted so
  // far. The chunk is written behind: its write runs while the next chunks
  // travel, with at most kWritesBehind writes outstanding, and flushes
  // bring it to the disk meanwhile, kept within kWritebackLag of the
  // writes. A write or flush that failed is reported by a later append or
  // by finish ("Couldn't write the file."), and closes the file.
  SaveResult<void> append(std::uint64_t offset, std::vector<std::uint8_t>&& bytes);
  // append(), or nothing (the bytes untouched) when it would first wait
  // for the disk: the writes are kWritesBehind behind, or one failed. The
  // chunk's write waits for the Starter it gives (or for the session's next
  // wait), so that a caller can answer before a thread wakes for it.
  using WriteStart = qova::rt::SerialQueue::Starter;
  std::optional<SaveResult<WriteStart>> append_if_ready(std::uint64_t offset, std::vector<std::uint8_t>&& bytes);
  SaveResult<void> append(std::uint64_t offset, std::span<const std::uint8_t> bytes);  // copies
  // Writes all of `bytes` (one-shot saves); closes the file on failure.
  SaveResult<void> write_all(std::span<const std::uint8_t> bytes);
  // Flushes to the disk, closes, renames over the destination; the
  // destination as text (lossy UTF-8).
  SaveResult<std::string> finish();
  // Closes the file and deletes the temporary file, ignoring errors.
  void discard();

  // Waits for the outstanding writes beyond the newest `keep`; false when
  // one of them failed.
  bool settle(std::size_t keep = 0);

  const Path& destination() const { return destination_; }
  const Path& temp_path() const { return temp_path_; }
  std::uint64_t written() const { return written_; }
  bool is_open() const { return static_cast<bool>(file_); }

 private:
  std::optional<SaveResult<void>> append_or_wait(std::uint64_t offset, std::vector<std::uint8_t>&& bytes,
                                                 bool may_wait);
  ExportSession(Path destination, Path temp_path, qova::base::StagedFile file, std::unique_ptr<RecordedTemp> recorded);
  // Closes the file, once its writes are settled, and removes the temporary
  // file if it was not committed.
  void drop_file();
  Path destination_;
  Path temp_path_;
  std::uint64_t written_ = 0;
  // The temporary file's entry in the record, while it may be left behind
  // (it goes after the file).
  std::unique_ptr<RecordedTemp> recorded_;
  std::optional<qova::base::StagedFile> file_;
  // What the chunk writes share (the flushes they start, whether one
  // failed), and the writes, one at a time in order; made by the first
  // append. Declared in this order so that they go in the reverse one: a
  // queue waits for its tasks, which hold the shared part.
  struct WriteBehind;
  std::shared_ptr<WriteBehind> behind_;
  std::unique_ptr<qova::rt::SerialQueue> writes_;
  bool committed_ = false;  // renamed into place: nothing to delete any more
  bool owned_ = true;       // false once moved from
};

using SharedSession = std::shared_ptr<qova::rt::PoisonableMutex<ExportSession>>;

struct ExportEntry {
  std::string owner;
  SharedSession session;
};

struct ExportRegistryData {
  std::map<qova::base::Uuid, ExportEntry> entries;
  std::map<std::string, std::uint64_t> owner_generations;  // a missing label counts as 0
};

// The live exports, behind one lock (shared with the background steps).
class ExportRegistry {
 public:
  qova::rt::PoisonableMutex<ExportRegistryData>& data() { return data_; }
  std::size_t live() {
    auto g = data_.lock_ignoring_poison();
    return g->entries.size();
  }

 private:
  qova::rt::PoisonableMutex<ExportRegistryData> data_;
};
using SharedExportRegistry = std::shared_ptr<ExportRegistry>;

// The handle as a UUID (any standard text form), or "Invalid file export handle.".
SaveResult<qova::base::Uuid> export_handle(std::string_view handle);
// The live session of `handle` owned by `owner`.
SaveResult<SharedSession> export_session(ExportRegistry& registry, const qova::base::Uuid& handle,
                                         std::string_view owner);
// True while `handle` still maps to this very session.
SaveResult<bool> export_is_active(ExportRegistry& registry, const qova::base::Uuid& handle,
                                  const SharedSession& session);
// Removes the entry when `handle` still maps to this very session, else
// "The file export is no longer active.".
SaveResult<void> take_export(ExportRegistry& registry, const qova::base::Uuid& handle, const SharedSession& session);

// begin_file_export: the new handle (lower-case hyphenated), or nullopt
// when the dialog was dismissed or the owner's webview moved on meanwhile.
SaveResult<std::optional<std::string>> begin_export(const SharedExportRegistry& registry, SavePicker& picker,
                                                    std::string owner, std::string_view suggested);

// append_file_export_chunk from its parts: the two header values (absent
// when missing) and the raw body (null when the call had no raw body),
// whose bytes move on to the write.
//
// append_export_chunk_now is the same append where nothing may wait (the
// main thread, where the chunk arrives): it appends a well-formed chunk of
// the caller's live export when no lock is held and the writes are not
// behind, and gives nothing, the body untouched, for append_export_chunk
// to do (or refuse) otherwise. The write it queues starts with the Starter
// it gives (see ExportSession::append_if_ready).
SaveResult<void> append_export_chunk(const SharedExportRegistry& registry, std::string_view owner,
                                     std::optional<std::string_view> handle_header,
                                     std::optional<std::string_view> offset_header, std::vector<std::uint8_t>* body);
std::optional<SaveResult<ExportSession::WriteStart>> append_export_chunk_now(
    const SharedExportRegistry& registry, std::string_view owner, std::optional<std::string_view> handle_header,
    std::optional<std::string_view> offset_header, std::vector<std::uint8_t>* body);

// finish_file_export: the destination as text.
SaveResult<std::string> finish_export(const SharedExportRegistry& registry, std::string_view owner,
                                      std::string_view handle);
// cancel_file_export.
SaveResult<void> cancel_export(const SharedExportRegistry& registry, std::string_view owner, std::string_view handle);

// Raises the label's generation, takes out its exports and deletes their
// temporary files on the blocking pool; the job's handle is returned at
// once (callers need not wait). A broken registry is gone through anyway;
// broken sessions are skipped.
std::future<void> cancel_exports_for_owner(const SharedExportRegistry& registry, std::string_view label);

// save_file: the destination as text, or nullopt when dismissed. The
// dialog comes first; the content is decoded (strict standard base64)
// only afterwards.
SaveResult<std::optional<std::string>> save_file(SavePicker& picker, std::string_view suggested,
                                                 std::string_view base64);

}  // namespace qova_desktop_app_lib::files
