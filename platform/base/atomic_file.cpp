#include "platform/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/uuid.h"

namespace qova::base {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

int fault_at(const AtomicWriteOptions& o, AtomicStep step) { return o.fault ? o.fault(step) : 0; }

// Closes `fd` now: 0, or the errno of a close that failed (a write the
// kernel had not finished can show only there).
int close_now(UniqueFd& fd) {
  const int f = fd.release();
  return f >= 0 && ::close(f) != 0 ? errno : 0;
}

}  // namespace

int write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()) ? 0 : errno; }

namespace {

// Where a replacement happens: `dirfd` (AT_FDCWD for plain paths) with the
// target's and the temporary file's names relative to it, the text that
// names them in sentences, and how the folder is reached for its fsync.
struct Place {
  int dirfd;
  std::string target, temp;  // relative to dirfd
  std::string shown, shown_temp;
  std::filesystem::path dir;  // opened for the fsync when dirfd is AT_FDCWD
};

Result<void> replace_at(const Place& at, std::string_view bytes, const AtomicWriteOptions& options) {
  auto note = [&](AtomicStep step, int e) {
    if (options.failure) *options.failure = AtomicFailure{step, e};
  };
  auto failed = [&](AtomicStep step_at, std::string_view step, int e, bool remove_temp) -> Result<void> {
    note(step_at, e);
    if (remove_temp) ::unlinkat(at.dirfd, at.temp.c_str(), 0);
    return fail(fmt::format("could not replace {}: {} failed ({})", at.shown, step, errno_text(e)));
  };

  // Create the temporary sibling.
  int e = fault_at(options, AtomicStep::Open);
  const int create = options.exclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(e ? -1 : ::openat(at.dirfd, at.temp.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, options.mode));
  if (e == 0 && fd.get() < 0) e = errno;
  if (e) {
    note(AtomicStep::Open, e);
    // We did not create it, so whatever has that name is not ours to remove.
    return fail(fmt::format("could not replace {}: creating the temporary file {} failed ({})", at.shown, at.shown_temp,
                            errno_text(e)));
  }
  if (options.exclusive && options.exact_mode && ::fchmod(fd.get(), options.mode) != 0)
    return failed(AtomicStep::Open, "setting the file mode", errno, true);

  // Write everything.
  e = fault_at(options, AtomicStep::Write);
  if (!e) e = write_all(fd.get(), bytes);
  if (e) return failed(AtomicStep::Write, "writing the temporary file", e, true);

  // Flush it to the disk and close it.
  e = fault_at(options, AtomicStep::Fsync);
  if (!e && ::fsync(fd.get()) != 0) e = errno;
  if (e) return failed(AtomicStep::Fsync, "fsync of the temporary file", e, true);
  if ((e = close_now(fd)) != 0) return failed(AtomicStep::Fsync, "closing the temporary file", e, true);

  // Replace the target.
  e = fault_at(options, AtomicStep::Rename);
  if (!e && ::renameat(at.dirfd, at.temp.c_str(), at.dirfd, at.target.c_str()) != 0) e = errno;
  if (e) return failed(AtomicStep::Rename, "renaming the temporary file over it", e, true);

  // Make the rename durable.
  if (!options.fsync_directory) return {};
  e = fault_at(options, AtomicStep::FsyncDirectory);
  if (!e) {
    UniqueFd opened;
    int dfd = at.dirfd;
    if (dfd == AT_FDCWD) {
      opened = UniqueFd(::open(at.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dfd = opened.get();
    }
    if (dfd < 0)
      e = errno;
    else if (::fsync(dfd) != 0 && errno != EINVAL)  // some file systems cannot fsync directories
      e = errno;
  }
  if (e) {
    note(AtomicStep::FsyncDirectory, e);
    return fail(fmt::format("{} was replaced, but fsync of its folder failed ({})", at.shown, errno_text(e)));
  }
  return {};
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The temporary file's name: the caller's, or ".<name>.<uuid>.tmp".
Result<std::string> temp_name_for(const std::string& name, const std::string& shown,
                                  const AtomicWriteOptions& options) {
  std::string temp = options.temp_name.empty() ? "." + name + "." + Uuid::v4().to_string() + ".tmp" : options.temp_name;
  if (!plain_name(temp))
    return fail(fmt::format("cannot replace {}: the temporary name \"{}\" is not a plain file name", shown, temp));
  return temp;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("cannot replace {}: it does not name a file", target.string()));
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto temp = QOVA_TRY(temp_name_for(name, target.string(), options));
  const std::filesystem::path temp_path = dir / temp;
  return replace_at(Place{AT_FDCWD, target.string(), temp_path.string(), target.string(), temp_path.string(), dir},
                    bytes, options);
}

Result<void> write_file_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  if (!plain_name(name)) return fail(fmt::format("cannot replace {}: it does not name a file in its folder", name));
  auto temp = QOVA_TRY(temp_name_for(name, name, options));
  return replace_at(Place{dirfd, name, temp, name, temp, {}}, bytes, options);
}

Result<void> write_in_place(const std::filesystem::path& target, std::string_view bytes,
                            const InPlaceWriteOptions& options) {
  auto opened = open_regular_file(target, O_WRONLY | O_CREAT | O_TRUNC, options.mode);
  if (!opened) return fail(fmt::format("could not open {} for writing ({})", target.string(), opened.error().cause()));
  UniqueFd fd = std::move(*opened);
  if (int e = write_all(fd.get(), bytes))
    return fail(fmt::format("could not write {} ({})", target.string(), errno_text(e)));
  if (options.fsync && ::fsync(fd.get()) != 0)
    return fail(fmt::format("could not flush {} to disk ({})", target.string(), errno_text(errno)));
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
    if (f.error == ENOENT) return fail(std::string(kFileNotFoundCode), fmt::format("{} does not exist", path.string()));
    if (f.error != 0) return fail(fmt::format("could not open {} ({})", path.string(), f.cause()));
    return fail(fmt::format("could not read {}: {}", path.string(), f.cause()));
  }
  UniqueFd fd = std::move(*opened);
  auto too_large = [&] { return fail(fmt::format("{} is larger than the {}-byte limit", path.string(), max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX));
  if (!read_to_end(fd.get(), out, limit)) {
    if (errno == EFBIG) return too_large();  // grew while we read
    return fail(fmt::format("could not read {} ({})", path.string(), errno_text(errno)));
  }
  return out;
}

}  // namespace qova::base
