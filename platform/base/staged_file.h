#pragma once
// A file written under a temporary name and put in place by one rename: the
// one way whole files and long streamed files reach their place.
//
//   create   the temporary file is made in the folder by this very call:
//            O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, so whatever already has
//            the name (a FIFO, a device, a link to anywhere, a file) is
//            never opened, written through or waited on. Its name is one of
//            its own per write ("<prefix><uuid v4><suffix>"), or the
//            caller's; with the caller's, a regular file of that name left
//            by an interrupted write may be removed first (never anything
//            else: the creation then fails and what stands there stays).
//   write    every byte, in order (or at an offset through fd()); a flusher
//            the caller attaches brings the bytes to the disk behind the
//            writes (the interface is here, the flusher lives above base).
//   commit   the flusher drained, fsync, close, rename over the target in
//            the same folder, fsync of the folder. The rename is refused
//            when the temporary name no longer is the file written (another
//            process swapped it while the file was written).
//   discard  the file closed and its name removed, but only while that name
//            still is the file this object made. Dropping an uncommitted
//            staged file discards it.
//
// The folder is held open from the creation on: the temporary file, the
// rename and the folder's fsync all work relative to that descriptor, so
// nothing on the folder's path can be swapped under the write.
//
// A failed step leaves the file staged (a failed fsync may be tried again
// by another commit); the sentence names the step and the file, and
// failure() gives the step and errno for callers that word their own.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/folder_at.h"

namespace qova::base {

enum class AtomicStep { Open, Write, Fsync, Rename, FsyncDirectory };

// Which step failed and with what errno, for callers that word their own
// sentence.
struct AtomicFailure {
  AtomicStep step = AtomicStep::Open;
  int error = 0;
};

// Brings the bytes of a file written in order to the disk while the writes
// go on. The staged file calls wrote() after each of its own writes; a
// caller that writes through fd() calls it itself.
class FlushHook {
 public:
  virtual ~FlushHook() = default;
  // The bytes before `end` are written.
  virtual void wrote(off_t end) = 0;
  // Waits for the flushes started so far.
  virtual void drain() const = 0;
  // The errno of the first failed flush, or 0. A flush takes a writeback
  // error off the descriptor, so the file must be failed on this.
  virtual int error() const = 0;
};

// How a file is staged and put in place: the options of a StagedFile and of
// write_file_atomic() (atomic_file.h), which is a staged file written whole.
struct StagedFileOptions {
  mode_t mode = 0600;
  // false: the umask applies to `mode`, as it does for any new file.
  bool exact_mode = true;
  // A file name (no '/'); empty: prefix + uuid v4 + suffix.
  std::string temp_name;
  // Empty: ".staged-", and for write_file_atomic() "." + the target's name + ".".
  std::string prefix;
  std::string suffix = ".tmp";
  // With a temp_name: a regular file of that name is taken for a leftover of
  // an interrupted write and removed first.
  bool replace_leftover = false;
  // false at commit: no fsync of the file and its folder (a caller that
  // flushes a whole tree at once).
  bool sync = true;
  // false: a failed fsync of the folder after the rename is not reported,
  // as the file is in place by then.
  bool report_folder_sync = true;
  // Test hook: called before each step; returning a non-zero errno value
  // makes that step fail with it as if the system call had.
  std::function<int(AtomicStep)> fault;
  AtomicFailure* failure = nullptr;  // filled in when a step fails, creation included
};

class StagedFile {
 public:
  // In the folder at `folder` (a link to a folder is followed) or in the
  // folder open as `dirfd` (duplicated; AT_FDCWD is the working folder).
  static Result<StagedFile> create(const std::filesystem::path& folder, StagedFileOptions options = {});
  static Result<StagedFile> create_at(int dirfd, StagedFileOptions options = {});

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { discard(); }

  // The open file: -1 once committed or discarded.
  int fd() const { return fd_.get(); }
  bool is_open() const { return static_cast<bool>(fd_); }
  int folder_fd() const { return folder_.get(); }
  const std::string& temp_name() const { return temp_; }
  // The temporary file's path as given (the folder joined with its name).
  const std::filesystem::path& temp_path() const { return temp_path_; }
  bool committed() const { return committed_; }

  // Hands the flusher of the writes to this file; it goes before the file
  // is closed.
  void flush_behind(std::unique_ptr<FlushHook> flusher) { flusher_ = std::move(flusher); }
  FlushHook* flusher() const { return flusher_.get(); }

  // Appends `bytes` at the file's position.
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view bytes);

  // Puts the file in place as `name` (no '/') in its folder. A failure of
  // the folder's fsync comes after the rename: the file is in place then.
  Result<void> commit(const std::string& name);
  // Closes the file and removes its temporary name if it still is ours.
  void discard();

  const AtomicFailure& failure() const { return failure_; }

 private:
  StagedFile() = default;
  Result<void> failed(AtomicStep step, int error, std::string sentence);
  // The temporary name still is the file made here.
  bool still_ours() const;
  int fault(AtomicStep step) const { return options_.fault ? options_.fault(step) : 0; }

  StagedFileOptions options_;
  UniqueFd folder_;
  UniqueFd fd_;
  std::string temp_;
  std::filesystem::path temp_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t written_ = 0;
  std::unique_ptr<FlushHook> flusher_;  // after fd_: it goes first
  bool staged_ = false;                 // the temporary name is ours to remove
  bool committed_ = false;
  AtomicFailure failure_;
};

}  // namespace qova::base
