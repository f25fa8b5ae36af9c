/*
 * Writes a file under a temporary name in an open folder and puts it in place with one rename.
 * create() opens the folder and hands over to create_at(), which keeps its own descriptor, makes
 * the file and notes its device and inode; write() appends, and commit() flushes, closes, renames
 * and flushes the folder. The flag staged_ says whether the temporary name still has to be
 * removed, which discard() does for an uncommitted file. Failures of write() and commit() go
 * through failed(), which records the step and errno beside the sentence.
 */
#include "platform/base/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/base/uuid.h"

namespace qova::base {
namespace {

// The folder for the staged file's work: read access gives its fsync; a
// folder that cannot be read is still enough to create and rename in.
int open_to_write_in(int dirfd, const char* path, int extra) {
  int fd = retry_eintr([&] { return ::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra); });
  // An O_PATH descriptor serves openat and renameat but not fsync, so a synced commit() then ends
  // with EBADF at the folder step unless report_folder_sync is off.
  if (fd < 0 && errno == EACCES) fd = ::openat(dirfd, path, O_PATH | O_DIRECTORY | O_CLOEXEC | extra);
  return fd;
}

}  // namespace

Result<StagedFile> StagedFile::create(const std::filesystem::path& folder, StagedFileOptions options) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  UniqueFd folder_fd(open_to_write_in(AT_FDCWD, dir.c_str(), 0));
  if (!folder_fd) {
    // Saved at once, since later calls may overwrite errno. No StagedFile exists yet, so the
    // caller's failure record is filled directly.
    const int e = errno;
    if (options.failure) *options.failure = AtomicFailure{AtomicStep::Open, e};
    return fail(fmt::format("Could not open the folder {} to write in it: {}.", dir.string(), errno_text(e)));
  }
  // create_at() duplicates the descriptor, so folder_fd may close when this function returns.
  auto staged = QOVA_TRY(create_at(folder_fd.get(), std::move(options)));
  staged.temp_path_ = dir / staged.temp_;
  return staged;
}

Result<StagedFile> StagedFile::create_at(int dirfd, StagedFileOptions options) {
  StagedFile out;
  out.options_ = std::move(options);
  // The parameter has been moved from; read the options through this reference.
  const StagedFileOptions& o = out.options_;
  out.temp_ = o.temp_name.empty() ? (o.prefix.empty() ? ".staged-" : o.prefix) + Uuid::v4().to_string() + o.suffix
                                  : o.temp_name;
  out.temp_path_ = out.temp_;
  // failed() gives a Result<void>; its error is rewrapped for this return type.
  auto refuse = [&](AtomicStep step, int e, std::string sentence) -> Result<StagedFile> {
    return std::unexpected(out.failed(step, e, std::move(sentence)).error());
  };
  if (!is_plain_file_name(out.temp_))
    return fail(fmt::format("The temporary name \"{}\" is not a plain file name.", out.temp_));
  // AT_FDCWD is a marker, not a descriptor that fcntl could duplicate, so the working folder is
  // opened instead.
  const int copy = dirfd == AT_FDCWD ? open_to_write_in(AT_FDCWD, ".", 0) : ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  out.folder_ = UniqueFd(copy);
  if (!out.folder_) {
    const int e = errno;
    return refuse(AtomicStep::Open, e, fmt::format("Could not create {}: {}.", out.temp_, errno_text(e)));
  }

  // A fault from the test hook skips both the removal and the creation, and is reported like a
  // failed open.
  int e = out.fault(AtomicStep::Open);
  if (e == 0 && !o.temp_name.empty() && o.replace_leftover) {
    // Only a regular file is a leftover of ours; a FIFO, device, folder or
    // link stays where it is, and the exclusive creation below refuses it.
    struct stat st {};
    if (::fstatat(out.folder_.get(), out.temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(out.folder_.get(), out.temp_.c_str(), 0);
  }
  if (e == 0) {
    out.fd_ = UniqueFd(retry_eintr([&] {
      return ::openat(out.folder_.get(), out.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      o.mode);
    }));
    if (!out.fd_) e = errno;
  }
  if (e != 0)
    return refuse(AtomicStep::Open, e,
                  fmt::format("Could not create the temporary file {}: {}.", out.temp_path_.string(), errno_text(e)));
  // Set only once the exclusive creation has succeeded: after an earlier failure, discard() must
  // leave alone whatever has the name.
  out.staged_ = true;
  struct stat st {};
  // The umask has already cut the mode given to openat: 0666 under umask 022 becomes 0644. fchmod
  // restores the exact bits.
  if (::fstat(out.fd_.get(), &st) != 0 || (o.exact_mode && ::fchmod(out.fd_.get(), o.mode) != 0)) {
    e = errno;
    return refuse(AtomicStep::Open, e,
                  fmt::format("Could not set up the temporary file {}: {}.", out.temp_path_.string(), errno_text(e)));
  }
  // Device and inode together identify the file, whatever its name later points to; still_ours()
  // compares against them.
  out.dev_ = st.st_dev;
  out.ino_ = st.st_ino;
  return out;
}

// Clearing the source's staged_ leaves one owner of the temporary name, so the source's destructor
// does not unlink it.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : options_(std::move(other.options_)),
      folder_(std::move(other.folder_)),
      fd_(std::move(other.fd_)),
      temp_(std::move(other.temp_)),
      temp_path_(std::move(other.temp_path_)),
      dev_(other.dev_),
      ino_(other.ino_),
      written_(other.written_),
      flusher_(std::move(other.flusher_)),
      staged_(std::exchange(other.staged_, false)),
      committed_(other.committed_),
      failure_(other.failure_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // Whatever this object staged before is closed and removed first, while its own folder
    // descriptor and name are still here.
    discard();
    options_ = std::move(other.options_);
    folder_ = std::move(other.folder_);
    fd_ = std::move(other.fd_);
    temp_ = std::move(other.temp_);
    temp_path_ = std::move(other.temp_path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
    written_ = other.written_;
    flusher_ = std::move(other.flusher_);
    staged_ = std::exchange(other.staged_, false);
    committed_ = other.committed_;
    failure_ = other.failure_;
  }
  return *this;
}

Result<void> StagedFile::failed(AtomicStep step, int error, std::string sentence) {
  failure_ = AtomicFailure{step, error};
  if (options_.failure) *options_.failure = failure_;
  return fail(std::move(sentence));
}

Result<void> StagedFile::write(std::span<const std::uint8_t> bytes) {
  if (!fd_) return failed(AtomicStep::Write, EBADF, fmt::format("{} is no longer open.", temp_path_.string()));
  int e = fault(AtomicStep::Write);
  if (e == 0 && !write_all(fd_.get(), bytes.data(), bytes.size())) e = errno;
  if (e != 0)
    return failed(AtomicStep::Write, e,
                  fmt::format("Could not write the temporary file {}: {}.", temp_path_.string(), errno_text(e)));
  // Counts the bytes that went through write(), so the flusher gets an end offset: writes of 100
  // and 50 bytes report 100, then 150.
  written_ += static_cast<off_t>(bytes.size());
  if (flusher_) flusher_->wrote(written_);
  return {};
}

Result<void> StagedFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> StagedFile::commit(const std::string& name) {
  if (!is_plain_file_name(name))
    return failed(AtomicStep::Rename, EINVAL, fmt::format("\"{}\" is not a plain file name.", name));
  if (!staged_ || !fd_)
    return failed(AtomicStep::Fsync, EBADF, fmt::format("{} is no longer open.", temp_path_.string()));
  const std::string shown = temp_path_.string();

  int e = 0;
  if (flusher_) {
    // Drain before asking for the error, as a flush still running could fail afterwards. The error
    // must be checked here because the flush may have used it up, and the fsync below would then
    // succeed despite lost data.
    flusher_->drain();
    if ((e = flusher_->error()) != 0)
      return failed(AtomicStep::Write, e,
                    fmt::format("Could not write the temporary file {}: {}.", shown, errno_text(e)));
  }
  if (options_.sync) {
    e = fault(AtomicStep::Fsync);
    if (e == 0 && retry_eintr([&] { return ::fsync(fd_.get()); }) != 0) e = errno;
    if (e != 0)
      return failed(AtomicStep::Fsync, e, fmt::format("Could not flush {} to the disk: {}.", shown, errno_text(e)));
  }
  // The flusher works on the descriptor, so it must be gone before the close.
  flusher_.reset();
  // A write the kernel had not finished can show only at the close.
  if (!close_fd(fd_.release())) {
    e = errno;
    return failed(AtomicStep::Fsync, e, fmt::format("Could not close {}: {}.", shown, errno_text(e)));
  }

  e = fault(AtomicStep::Rename);
  // What another process put at the temporary name while the file was
  // written (a link, a FIFO, a device) must not be renamed into place.
  if (e == 0 && !still_ours())
    return failed(AtomicStep::Rename, ESTALE,
                  fmt::format("Could not rename {} to {}: something else now has its name.", shown, name));
  // Both names are relative to the held folder descriptor, so the file stays in one folder, and an
  // existing target is replaced in one step.
  if (e == 0 && ::renameat(folder_.get(), temp_.c_str(), folder_.get(), name.c_str()) != 0) e = errno;
  if (e != 0)
    return failed(AtomicStep::Rename, e, fmt::format("Could not rename {} to {}: {}.", shown, name, errno_text(e)));
  // The temporary name no longer exists; discard() must not look for it.
  staged_ = false;
  committed_ = true;

  if (!options_.sync) return {};
  // The rename is an entry in the folder, so it takes the folder's own fsync to make it last
  // through a crash.
  e = fault(AtomicStep::FsyncDirectory);
  // Some file systems cannot fsync folders (EINVAL).
  if (e == 0 && ::fsync(folder_.get()) != 0 && errno != EINVAL) e = errno;
  if (e != 0 && options_.report_folder_sync)
    return failed(AtomicStep::FsyncDirectory, e,
                  fmt::format("{} was put in place, but the flush of its folder failed: {}.", name, errno_text(e)));
  return {};
}

void StagedFile::discard() {
  flusher_.reset();  // its flushes use the descriptor
  fd_.reset();
  if (!staged_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit discard(), stops
  // above.
  staged_ = false;
  // The name is removed only while it still is the file made here: what
  // another process put in its place is not ours.
  if (still_ours()) ::unlinkat(folder_.get(), temp_.c_str(), 0);
}

bool StagedFile::still_ours() const {
  struct stat st {};
  // A link is examined itself, not its target, so a link to our own file does not pass. If the
  // name cannot be examined, it counts as not ours.
  return ::fstatat(folder_.get(), temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace qova::base
