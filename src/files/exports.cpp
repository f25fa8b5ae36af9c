#include "src/files/exports.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/base/base64.h"
#include "platform/base/fd.h"
#include "platform/base/log.h"
#include "platform/base/staged_file.h"
#include "platform/base/white_space.h"
#include "platform/rt/blocking.h"
#include "platform/rt/flush_behind.h"
#include "platform/rt/pool.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/files/recovery.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace m = export_msg;
constexpr std::string_view kLog = "qova_desktop_app_lib::files";

std::unexpected<qova::base::Error> refuse(std::string_view sentence) {
  return std::unexpected(qova::base::Error(std::string(sentence)));
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Export steps run on the blocking pool already (their command rows are
// blocking ones): a step that throws answers `aborted`.
template <class F>
auto guarded(F f, std::string_view aborted) {
  return qova::rt::guarded(f, qova::base::Error(std::string(aborted)));
}

}  // namespace

void remove_old_export_temps(const Path& record_file) {
  // Its entries are paths alone: nothing says that what has such a name now
  // is what that run made, so the files stay and only the record goes.
  if (::unlink(record_file.c_str()) == 0)
    qova::log::info(kLog, "an older record of export temporaries was retired; the files it named were left");
}

std::string safe_leaf_name(std::string_view suggested) {
  const std::string_view trimmed = qova::base::trim_unicode_white_space(suggested);
  std::string out;
  for (char c : trimmed) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': out.push_back('_'); break;
      default: out.push_back(c);
    }
  }
  return out.empty() ? std::string("download") : out;
}

SaveResult<std::optional<Path>> pick_save_path(SavePicker& picker, std::string_view suggested) {
  SaveOutcome answer = picker.pick_save_path(safe_leaf_name(suggested));
  if (std::holds_alternative<SaveClosed>(answer)) return refuse(m::kDialogClosed);
  if (std::holds_alternative<SaveDismissed>(answer)) return std::optional<Path>();
  if (auto* p = std::get_if<SavePath>(&answer); p && p->path.is_absolute()) return std::optional<Path>(p->path);
  return refuse(m::kNotLocal);
}

// ---------------------------------------------------------------- writes

// What the chunk writes of one export share: the flushes they start, and
// whether one of them failed.
// The flusher is the staged file's, which outlives the writes.
struct ExportSession::WriteBehind {
  WriteBehind(int file, qova::base::FlushHook& flushes) : fd(file), flusher(flushes) {}
  // Writes `data` at `at` through the page cache; the flusher brings it to
  // the disk behind the writes.
  void write(std::span<const std::uint8_t> data, off_t at) {
    if (failed()) return;
    if (!qova::base::pwrite_all(fd, data.data(), data.size(), at)) {
      write_failed.store(true);
      return;
    }
    flusher.wrote(at + static_cast<off_t>(data.size()));
  }
  bool failed() const { return write_failed.load() || flusher.error() != 0; }

  const int fd;
  std::atomic<bool> write_failed{false};
  qova::base::FlushHook& flusher;
};

// ---------------------------------------------------------------- session

SaveResult<ExportSession> ExportSession::open(const Path& destination) {
  auto folder = parent(destination.native());
  if (!folder || !file_name(destination.native())) return refuse(m::kNoParent);
  // The folder the user picked (a link to it is followed), opened to be
  // written in and flushed.
  qova::base::UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir && errno == EACCES) dir = qova::base::UniqueFd(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return refuse(m::kPrepareFailed);
  qova::base::StagedFileOptions options;
  options.mode = 0666;
  options.exact_mode = false;
  options.temp_name = temp_name(kSaveTempPrefix);
  // Recorded before it is made, so that a crash at any instant leaves
  // nothing the next start does not remove.
  Path temp = join(Path(*folder), options.temp_name);
  auto recorded = std::make_unique<RecordedTemp>(dir.get(), Path(*folder), options.temp_name);
  auto staged = qova::base::StagedFile::create_at(dir.get(), std::move(options));
  if (!staged) return refuse(m::kPrepareFailed);
  crash_point("save-temp-made");
  struct stat made;
  if (::fstat(staged->fd(), &made) != 0) return refuse(m::kPrepareFailed);
  recorded->made(made.st_dev, made.st_ino);
  return ExportSession(destination, std::move(temp), std::move(*staged), std::move(recorded));
}

ExportSession::ExportSession(Path destination, Path temp_path, qova::base::StagedFile file,
                             std::unique_ptr<RecordedTemp> recorded)
    : destination_(std::move(destination)),
      temp_path_(std::move(temp_path)),
      recorded_(std::move(recorded)),
      file_(std::move(file)) {}

ExportSession::ExportSession(ExportSession&& other) noexcept
    : destination_(std::move(other.destination_)),
      temp_path_(std::move(other.temp_path_)),
      written_(other.written_),
      recorded_(std::move(other.recorded_)),
      file_(std::move(other.file_)),
      behind_(std::move(other.behind_)),
      writes_(std::move(other.writes_)),
      committed_(other.committed_),
      owned_(std::exchange(other.owned_, false)) {}

ExportSession::~ExportSession() {
  if (!owned_ || committed_) return;
  discard();
}

bool ExportSession::settle(std::size_t keep) {
  if (!writes_) return true;
  writes_->wait_pending_at_most(keep);
  // The writes post the flushes: with none of them left, neither is a flush.
  if (keep == 0) behind_->flusher.drain();
  return !behind_->failed();
}

void ExportSession::discard() {
  settle();  // the writes and flushes must be done with the descriptor first
  drop_file();
}

void ExportSession::drop_file() {
  if (!file_) return;
  // The writes are done (settled) and go before the file and its flusher.
  writes_.reset();
  behind_.reset();
  file_.reset();  // removes the temporary file unless it was renamed into place
  recorded_.reset();
}

SaveResult<void> ExportSession::append(std::uint64_t offset, std::vector<std::uint8_t>&& bytes) {
  return *append_or_wait(offset, std::move(bytes), true);
}

std::optional<SaveResult<ExportSession::WriteStart>> ExportSession::append_if_ready(std::uint64_t offset,
                                                                                    std::vector<std::uint8_t>&& bytes) {
  auto appended = append_or_wait(offset, std::move(bytes), false);
  if (!appended) return std::nullopt;
  QOVA_TRY(std::move(*appended));
  return writes_->starter();
}

std::optional<SaveResult<void>> ExportSession::append_or_wait(std::uint64_t offset, std::vector<std::uint8_t>&& bytes,
                                                              bool may_wait) {
  if (bytes.empty() || bytes.size() > kMaxExportChunkBytes) return refuse(m::kChunkSize);
  if (offset != written_) return refuse(m::kOutOfOrder);
  if (!file_) return refuse(m::kNotActive);
  // The writes only ever get fewer: with fewer than kWritesBehind of them
  // the settle below does not wait.
  if (!may_wait && writes_ && writes_->pending() >= kWritesBehind) return std::nullopt;
  if (!settle(kWritesBehind - 1)) {
    // Closing the file after a failed write waits for the rest.
    if (!may_wait) return std::nullopt;
    settle();
    drop_file();
    return refuse(m::kWriteFailed);
  }
  // The chunk is written at its offset by the export's serial queue, so the
  // disk works while the next chunk crosses the bridge.
  if (!writes_) {
    file_->flush_behind(std::make_unique<qova::rt::FlushBehind>(
        file_->fd(),
        qova::rt::FlushBehind::Options{.step = kFlushStep, .lag = kWritebackLag, .drop_flushed_pages = true}));
    behind_ = std::make_shared<WriteBehind>(file_->fd(), *file_->flusher());
    writes_ = std::make_unique<qova::rt::SerialQueue>();
  }
  const auto at = static_cast<off_t>(written_);
  const std::size_t size = bytes.size();
  auto write = [at, data = std::move(bytes), behind = behind_] { behind->write(data, at); };
  if (may_wait)
    writes_->post(std::move(write));
  else
    writes_->post_unstarted(std::move(write));
  written_ += size;
  return SaveResult<void>{};
}

SaveResult<void> ExportSession::append(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return append(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SaveResult<void> ExportSession::write_all(std::span<const std::uint8_t> bytes) {
  if (!file_) return refuse(m::kNotActive);
  if (!settle() || !file_->write(bytes)) {
    drop_file();
    return refuse(m::kWriteFailed);
  }
  written_ += bytes.size();
  return {};
}

SaveResult<std::string> ExportSession::finish() {
  if (!file_) return refuse(m::kNotActive);
  if (!settle()) {
    drop_file();
    return refuse(m::kWriteFailed);
  }
  // Flushed to the disk, renamed into place, the folder flushed; a failure
  // of that last flush comes after the rename, with the file in place.
  if (!file_->commit(*file_name(destination_.native())) && !file_->committed()) {
    const bool renaming = file_->failure().step == qova::base::AtomicStep::Rename;
    drop_file();
    return refuse(renaming ? m::kCommitFailed : m::kWriteFailed);
  }
  committed_ = true;
  recorded_.reset();
  drop_file();
  return path_text(destination_);
}

// ---------------------------------------------------------------- registry

SaveResult<qova::base::Uuid> export_handle(std::string_view handle) {
  auto u = qova::base::Uuid::parse(handle);
  if (!u) return refuse(m::kInvalidHandle);
  return *u;
}

SaveResult<SharedSession> export_session(ExportRegistry& registry, const qova::base::Uuid& handle,
                                         std::string_view owner) {
  auto g = registry.data().lock_or(m::kRegistryUnavailable);
  if (!g) return refuse(m::kRegistryUnavailable);
  auto it = (*g)->entries.find(handle);
  if (it == (*g)->entries.end() || it->second.owner != owner) return refuse(m::kNotActive);
  return it->second.session;
}

SaveResult<bool> export_is_active(ExportRegistry& registry, const qova::base::Uuid& handle,
                                  const SharedSession& session) {
  auto g = registry.data().lock_or(m::kRegistryUnavailable);
  if (!g) return refuse(m::kRegistryUnavailable);
  auto it = (*g)->entries.find(handle);
  return it != (*g)->entries.end() && it->second.session == session;
}

SaveResult<void> take_export(ExportRegistry& registry, const qova::base::Uuid& handle, const SharedSession& session) {
  auto g = registry.data().lock_or(m::kRegistryUnavailable);
  if (!g) return refuse(m::kRegistryUnavailable);
  auto it = (*g)->entries.find(handle);
  if (it == (*g)->entries.end() || it->second.session != session) return refuse(m::kNotActive);
  (*g)->entries.erase(it);
  return {};
}

SaveResult<std::optional<std::string>> begin_export(const SharedExportRegistry& registry, SavePicker& picker,
                                                    std::string owner, std::string_view suggested) {
  std::uint64_t generation = 0;
  {
    auto g = registry->data().lock_or(m::kRegistryUnavailable);
    if (!g) return refuse(m::kRegistryUnavailable);
    auto it = (*g)->owner_generations.find(owner);
    if (it != (*g)->owner_generations.end()) generation = it->second;
  }
  auto picked = QOVA_TRY(pick_save_path(picker, suggested));
  if (!picked) return std::optional<std::string>();

  auto opened = QOVA_TRY(guarded([dest = *picked] { return ExportSession::open(dest); }, m::kPrepareFailed));
  auto session = std::make_shared<qova::rt::PoisonableMutex<ExportSession>>(std::move(opened));

  const qova::base::Uuid handle = qova::base::Uuid::v4();
  std::string_view refusal;
  bool moved_on = false;
  {
    auto g = registry->data().lock_or(m::kRegistryUnavailable);
    if (!g) {
      refusal = m::kRegistryUnavailable;
    } else {
      auto it = (*g)->owner_generations.find(owner);
      std::uint64_t now = it == (*g)->owner_generations.end() ? 0 : it->second;
      if (now != generation) {
        moved_on = true;
      } else if ((*g)->entries.size() >= kMaxLiveExports) {
        refusal = m::kTooMany;
      } else {
        (*g)->entries.emplace(handle, ExportEntry{std::move(owner), session});
        return std::optional<std::string>(handle.to_string());
      }
    }
  }
  // Not registered: the session goes, and its temporary file with it
  // (outside the registry's lock).
  session.reset();
  if (moved_on) return std::optional<std::string>();
  return refuse(refusal);
}

namespace {
struct ChunkCall {
  qova::base::Uuid handle;
  std::uint64_t offset;
};

// The handle and offset of a chunk call whose headers and body are well
// formed, or the sentence for the first thing wrong with it.
SaveResult<ChunkCall> chunk_call(std::optional<std::string_view> handle_header,
                                 std::optional<std::string_view> offset_header, const std::vector<std::uint8_t>* body) {
  if (!handle_header || !visible_ascii(*handle_header)) return refuse(m::kMissingHandle);
  if (!offset_header || !visible_ascii(*offset_header)) return refuse(m::kInvalidOffset);
  auto offset = qova::base::parse_decimal_u64(*offset_header, true);
  if (!offset) return refuse(m::kInvalidOffset);
  if (!body || body->empty() || body->size() > kMaxExportChunkBytes) return refuse(m::kRawChunk);
  auto handle = QOVA_TRY(export_handle(*handle_header));
  return ChunkCall{handle, *offset};
}
}  // namespace

SaveResult<void> append_export_chunk(const SharedExportRegistry& registry, std::string_view owner,
                                     std::optional<std::string_view> handle_header,
                                     std::optional<std::string_view> offset_header, std::vector<std::uint8_t>* body) {
  auto chunk = QOVA_TRY(chunk_call(handle_header, offset_header, body));
  auto session = QOVA_TRY(export_session(*registry, chunk.handle, owner));
  return guarded(
      [&registry, handle = chunk.handle, session = std::move(session), offset = chunk.offset,
       body]() -> SaveResult<void> {
        auto s = session->lock_or(m::kSessionUnavailable);
        if (!s) return refuse(m::kSessionUnavailable);
        auto active = QOVA_TRY(export_is_active(*registry, handle, session));
        if (!active) return refuse(m::kNotActive);
        return (*s)->append(offset, std::move(*body));
      },
      m::kWriteFailed);
}

std::optional<SaveResult<ExportSession::WriteStart>> append_export_chunk_now(
    const SharedExportRegistry& registry, std::string_view owner, std::optional<std::string_view> handle_header,
    std::optional<std::string_view> offset_header, std::vector<std::uint8_t>* body) {
  // Anything wrong with the call is left to append_export_chunk, which
  // answers it with its sentence.
  auto chunk = chunk_call(handle_header, offset_header, body);
  if (!chunk) return std::nullopt;
  // The caller's live export, looked up and checked again under its own
  // lock as append_export_chunk does, with locks that are free.
  auto live = [&](const auto& matches) {
    auto g = registry->data().try_lock();
    if (!g) return false;
    auto it = (*g)->entries.find(chunk->handle);
    return it != (*g)->entries.end() && matches(it->second);
  };
  SharedSession session;
  // An export that went meanwhile closes and deletes its file with its
  // last reference, which waits for its writes: that is let go on the
  // blocking pool, never here.
  struct LetGo {
    SharedSession& last;
    ~LetGo() {
      if (last && last.use_count() == 1) qova::rt::spawn_blocking([s = std::move(last)] {});
    }
  } let_go{session};
  if (!live([&](const ExportEntry& e) {
        if (e.owner != owner) return false;
        session = e.session;
        return true;
      }))
    return std::nullopt;
  auto s = session->try_lock();
  if (!s || !live([&](const ExportEntry& e) { return e.session == session; })) return std::nullopt;
  try {
    return (*s)->append_if_ready(chunk->offset, std::move(*body));
  } catch (const std::exception&) {
    s->poison();  // as a throw through append_export_chunk's lock leaves it
    return refuse(m::kWriteFailed);
  }
}

SaveResult<std::string> finish_export(const SharedExportRegistry& registry, std::string_view owner,
                                      std::string_view handle_text) {
  auto handle = QOVA_TRY(export_handle(handle_text));
  auto session = QOVA_TRY(export_session(*registry, handle, owner));
  return guarded(
      [&registry, handle, session = std::move(session)]() mutable -> SaveResult<std::string> {
        SaveResult<std::string> r = refuse(m::kCommitFailed);
        {
          auto s = session->lock_or(m::kSessionUnavailable);
          if (!s) return refuse(m::kSessionUnavailable);
          QOVA_TRY(take_export(*registry, handle, session));
          r = (*s)->finish();
        }
        session.reset();  // the last reference deletes a temporary file left by a failure
        return r;
      },
      m::kCommitFailed);
}

SaveResult<void> cancel_export(const SharedExportRegistry& registry, std::string_view owner,
                               std::string_view handle_text) {
  auto handle = QOVA_TRY(export_handle(handle_text));
  auto session = QOVA_TRY(export_session(*registry, handle, owner));
  return guarded(
      [&registry, handle, session = std::move(session)]() -> SaveResult<void> {
        auto s = session->lock_or(m::kSessionUnavailable);
        if (!s) return refuse(m::kSessionUnavailable);
        QOVA_TRY(take_export(*registry, handle, session));
        (*s)->discard();
        return {};
      },
      m::kCancelFailed);
}

std::future<void> cancel_exports_for_owner(const SharedExportRegistry& registry, std::string_view label) {
  std::vector<SharedSession> taken;
  {
    auto g = registry->data().lock_ignoring_poison();
    ++g->owner_generations[std::string(label)];
    for (auto it = g->entries.begin(); it != g->entries.end();) {
      if (it->second.owner == label) {
        taken.push_back(std::move(it->second.session));
        it = g->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto discard = std::make_shared<std::packaged_task<void()>>([taken = std::move(taken)]() mutable {
    for (auto& session : taken) {
      auto s = session->lock_or(m::kSessionUnavailable);
      if (s) (*s)->discard();
    }
    taken.clear();
  });
  auto future = discard->get_future();
  qova::rt::spawn_blocking([discard] { (*discard)(); });
  return future;
}

SaveResult<std::optional<std::string>> save_file(SavePicker& picker, std::string_view suggested,
                                                 std::string_view base64) {
  auto picked = QOVA_TRY(pick_save_path(picker, suggested));
  if (!picked) return std::optional<std::string>();
  auto bytes = qova::base::base64_decode(base64, qova::base::Padding::Required);
  if (!bytes) return refuse(m::kDecodeFailed);
  auto session = QOVA_TRY(ExportSession::open(*picked));
  auto data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  QOVA_TRY(session.write_all(data));
  auto done = QOVA_TRY(session.finish());
  return std::optional<std::string>(std::move(done));
}

}  // namespace qova_desktop_app_lib::files
