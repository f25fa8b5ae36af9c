#pragma once
// Whole-file writes and capped whole-file reads.
//
// write_file_atomic() guarantees that a reader (or a crash) sees either the
// complete old contents of `target` or the complete new ones, never a mix.
// It is a StagedFile (staged_file.h) written whole:
//   1. a temp sibling in the same directory is created with
//      O_CREAT|O_EXCL|O_NOFOLLOW|O_WRONLY|O_CLOEXEC and the requested mode
//      (umask applied by the kernel, then fchmod to exactly `mode`); its
//      name is the caller's, or ".<target name>.<uuid v4>.tmp" (the
//      options are a StagedFile's: StagedFileOptions);
//   2. every byte is written (short and interrupted writes are retried);
//   3. fsync(temp); close;
//   4. rename(temp, target), which replaces the target atomically;
//   5. fsync of the directory, so the rename itself is durable.
// On any failure in 1–4 the temp this write made is unlinked (never what
// stood at its name before) and the old target is left untouched; the error sentence names the step and the path. A
// failure of step 5 is reported too (unless report_folder_sync is false), but by then the new contents are in place.
// Limits: the target must be a regular file (or absent); a symlink target is replaced by a regular file, not followed;
// hard links to the old file keep the old contents.
//
// write_in_place() is for small settings files that are rewritten in
// place: open (O_CREAT|O_TRUNC, through open_regular_file() below, so a FIFO
// or device in the file's place is refused without waiting), write,
// optionally fsync. A crash between the truncate and the write can leave the
// file empty or short.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/staged_file.h"

namespace qova::base {

// The code of a read of a file that does not exist.
inline constexpr std::string_view kFileNotFoundCode = "NOT_FOUND";

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const StagedFileOptions& options = {});
// The same for the file `name` (no '/') in the folder open as `dirfd`, so
// that nothing on the folder's path can be swapped under the write. The
// folder's fsync is of `dirfd` itself.
Result<void> write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                                  const StagedFileOptions& options = {});

struct InPlaceWriteOptions {
  mode_t mode = 0600;  // used when the file is created; an existing file keeps its mode
  bool sync = false;
};
Result<void> write_in_place(const std::filesystem::path& target, std::string_view bytes,
                            const InPlaceWriteOptions& options = {});

// Why open_regular_file() failed.
struct OpenFailure {
  int error = 0;        // the errno of open or fstat; 0 when the path names something else
  bool folder = false;  // with error 0: a folder; otherwise a FIFO, socket or device
  // The bare cause: the system's text, "it is a folder" or "it is not a regular file".
  std::string cause() const;
};

// Opens a file that a user or another process may have put in place without
// ever waiting on it: `flags` plus O_NONBLOCK|O_NOCTTY|O_CLOEXEC, then fstat
// on the descriptor. Only a regular file is handed back; a FIFO, socket,
// device or folder is closed again and refused, so a FIFO with no writer (or
// no reader) cannot hold the caller. A symbolic link is followed, so a
// linked dotfile keeps working; a link to a FIFO is refused like the FIFO.
// O_NONBLOCK has no effect on a regular file's reads and writes. With
// O_TRUNC, a regular file is truncated; a FIFO or device is not touched.
// `info`, when given, receives the fstat of the file handed back.
std::expected<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0,
                                                       struct stat* info = nullptr);

// Reads the whole file. Refuses a file larger than max_bytes. A missing
// file gives an Error with code kFileNotFoundCode ("NOT_FOUND") so callers can tell "first run"
// from "unreadable". Opened with open_regular_file(): anything but a regular
// file (or a link to one) is unreadable, at once.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace qova::base
