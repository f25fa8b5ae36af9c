/*
 * Replaces or rewrites whole files and reads them under a size cap. Both atomic writers check the
 * target's name and meet in replace(), which stages the bytes beside the target, commits them by
 * rename and turns the step that failed into a sentence. write_in_place() and read_file() go
 * through open_regular_file() instead, which vets the opened descriptor before any byte moves.
 * UniqueFd holds the descriptors, so early returns close them.
 */
#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/folder_at.h"

namespace qova::base {
namespace {

// Closes `fd` now: 0, or the errno of a close that failed (a write the
// kernel had not finished can show only there).
int close_now(UniqueFd& fd) {
  // Released first, so the destructor cannot close the same number again after it has been reused.
  // An fd that holds nothing gives 0.
  const int f = fd.release();
  return f >= 0 && !close_fd(f) ? errno : 0;
}

// Stages `bytes` in the folder open as `dirfd` (or at `folder`) and renames
// them over `name`; `shown` names the target in sentences.
Result<void> replace(const std::filesystem::path* folder, int dirfd, const std::string& name, const std::string& shown,
                     std::string_view bytes, const StagedFileOptions& options) {
  auto note = [&](const AtomicFailure& f) {
    if (options.failure) *options.failure = f;
  };
  // When creation fails there is no StagedFile to ask for its failure, so a local receives it;
  // note() then copies it to the caller's, if one was given.
  AtomicFailure created{};
  StagedFileOptions o = options;
  // For the target "a.json" the prefix becomes ".a.json.".
  if (o.prefix.empty()) o.prefix = "." + name + ".";
  o.failure = &created;
  // An empty temp_name means the name is generated; the target's own name, which both callers have
  // already checked, then stands in for it.
  if (!is_plain_file_name(o.temp_name.empty() ? name : o.temp_name))
    return fail(
        fmt::format("cannot replace {}: the temporary name \"{}\" is not a plain file name", shown, o.temp_name));
  auto made = folder ? StagedFile::create(*folder, std::move(o)) : StagedFile::create_at(dirfd, std::move(o));
  if (!made) {
    note(created);
    return fail(
        fmt::format("could not replace {}: creating the temporary file failed ({})", shown, errno_text(created.error)));
  }
  StagedFile staged = std::move(*made);
  auto failed = [&](std::string_view step) -> Result<void> {
    note(staged.failure());
    return fail(fmt::format("could not replace {}: {} failed ({})", shown, step, errno_text(staged.failure().error)));
  };
  if (!staged.write(bytes)) return failed("writing the temporary file");
  if (auto done = staged.commit(name); !done) {
    switch (staged.failure().step) {
      case AtomicStep::Open:
      case AtomicStep::Write: return failed("writing the temporary file");
      case AtomicStep::Fsync: return failed("fsync of the temporary file");
      case AtomicStep::Rename: return failed("renaming the temporary file over it");
      // The rename has already happened here, so the sentence must not say that the old contents
      // are still in place.
      case AtomicStep::FsyncDirectory:
        note(staged.failure());
        return fail(fmt::format("{} was replaced, but fsync of its folder failed ({})", shown,
                                errno_text(staged.failure().error)));
    }
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const StagedFileOptions& options) {
  const std::string name = target.filename().string();
  if (!is_plain_file_name(name))
    return fail(fmt::format("cannot replace {}: it does not name a file", target.string()));
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "a.json" has an empty parent path, which names no folder that could be
  // opened.
  if (dir.empty()) dir = ".";
  // A folder pointer selects StagedFile::create(), so AT_FDCWD is only a filler.
  return replace(&dir, AT_FDCWD, name, target.string(), bytes, options);
}

Result<void> write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                                  const StagedFileOptions& options) {
  if (!is_plain_file_name(name))
    return fail(fmt::format("cannot replace {}: it does not name a file in its folder", name));
  // Only the descriptor of the folder is known, so sentences show the bare name.
  return replace(nullptr, dirfd, name, name, bytes, options);
}

Result<void> write_in_place(const std::filesystem::path& target, std::string_view bytes,
                            const InPlaceWriteOptions& options) {
  auto opened = open_regular_file(target, O_WRONLY | O_CREAT | O_TRUNC, options.mode);
  if (!opened) return fail(fmt::format("could not open {} for writing ({})", target.string(), opened.error().cause()));
  UniqueFd fd = std::move(*opened);
  if (!write_all(fd.get(), bytes.data(), bytes.size()))
    return fail(fmt::format("could not write {} ({})", target.string(), errno_text(errno)));
  if (options.sync && ::fsync(fd.get()) != 0)
    return fail(fmt::format("could not flush {} to disk ({})", target.string(), errno_text(errno)));
  // Closed by hand because the destructor could not report a failure to the caller.
  if (int e = close_now(fd)) return fail(fmt::format("could not close {} ({})", target.string(), errno_text(e)));
  return {};
}

std::string OpenFailure::cause() const {
  if (error != 0) return errno_text(error);
  return folder ? "it is a folder" : "it is not a regular file";
}

std::expected<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode,
                                                       struct stat* info) {
  // O_NOCTTY: a terminal in the file's place must not become ours.
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode); }));
  if (fd.get() < 0) return std::unexpected(OpenFailure{.error = errno});
  struct stat st {};
  // Asked of the descriptor and not of the path, so the file judged is the file opened even if the
  // path is swapped meanwhile. errno is copied into the result before fd's destructor can change
  // it.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{.error = errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{.folder = S_ISDIR(st.st_mode)});
  if (info) *info = st;
  return fd;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  auto opened = open_regular_file(path, O_RDONLY, 0, &st);
  if (!opened) {
    const OpenFailure& f = opened.error();
    // A missing parent folder gives ENOENT too, so it also carries the not-found code.
    if (f.error == ENOENT) return fail(kFileNotFoundCode, fmt::format("{} does not exist", path.string()));
    if (f.error != 0) return fail(fmt::format("could not open {} ({})", path.string(), f.cause()));
    return fail(fmt::format("could not read {}: {}", path.string(), f.cause()));
  }
  UniqueFd fd = std::move(*opened);
  auto too_large = [&] { return fail(fmt::format("{} is larger than the {}-byte limit", path.string(), max_bytes)); };
  // Refusing here keeps the reserve below within the cap; a file of exactly max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  // With a 32-bit size_t, a cap of 2^32 would cast to 0; taking the minimum first keeps it at
  // SIZE_MAX.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
  // The size from fstat is only a hint, since a file can grow and those in /proc report 0, so the
  // cap is enforced again during the read.
  if (!read_to_end(fd.get(), out, limit)) {
    if (errno == EFBIG) return too_large();  // grew while we read
    return fail(fmt::format("could not read {} ({})", path.string(), errno_text(errno)));
  }
  return out;
}

}  // namespace qova::base
