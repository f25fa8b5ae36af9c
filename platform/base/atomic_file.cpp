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

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("cannot replace {}: it does not name a file", target.string()));
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp_name = options.temp_name;
  if (temp_name.empty()) temp_name = "." + name + "." + Uuid::v4().to_string() + ".tmp";
  if (temp_name.find('/') != std::string::npos || temp_name == "." || temp_name == "..")
    return fail(fmt::format("cannot replace {}: the temporary name \"{}\" is not a plain file name", target.string(),
                            temp_name));
  const std::filesystem::path temp = dir / temp_name;

  auto note = [&](AtomicStep step, int e) {
    if (options.failure) *options.failure = AtomicFailure{step, e};
  };
  auto failed = [&](AtomicStep at, std::string_view step, int e, bool remove_temp) -> Result<void> {
    note(at, e);
    if (remove_temp) ::unlink(temp.c_str());
    return fail(fmt::format("could not replace {}: {} failed ({})", target.string(), step, errno_text(e)));
  };

  // 1. Create the temp sibling.
  int e = fault_at(options, AtomicStep::Open);
  const int create = options.exclusive ? O_EXCL : O_TRUNC;
  UniqueFd fd(e ? -1 : ::open(temp.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, options.mode));
  if (e == 0 && fd.get() < 0) e = errno;
  if (e) {
    note(AtomicStep::Open, e);
    // We did not create it, so whatever has that name is not ours to remove.
    return fail(fmt::format("could not replace {}: creating the temporary file {} failed ({})", target.string(),
                            temp.string(), errno_text(e)));
  }
  if (options.exclusive && ::fchmod(fd.get(), options.mode) != 0)
    return failed(AtomicStep::Open, "setting the file mode", errno, true);

  // 2. Write everything.
  e = fault_at(options, AtomicStep::Write);
  if (!e) e = write_all(fd.get(), bytes);
  if (e) return failed(AtomicStep::Write, "writing the temporary file", e, true);

  // 3. Flush it to the disk and close it.
  e = fault_at(options, AtomicStep::Fsync);
  if (!e && ::fsync(fd.get()) != 0) e = errno;
  if (e) return failed(AtomicStep::Fsync, "fsync of the temporary file", e, true);
  if ((e = close_now(fd)) != 0) return failed(AtomicStep::Fsync, "closing the temporary file", e, true);

  // 4. Replace the target.
  e = fault_at(options, AtomicStep::Rename);
  if (!e && ::rename(temp.c_str(), target.c_str()) != 0) e = errno;
  if (e) return failed(AtomicStep::Rename, "renaming the temporary file over it", e, true);

  // 5. Make the rename durable.
  if (options.fsync_directory) {
    e = fault_at(options, AtomicStep::FsyncDirectory);
    if (!e) {
      UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dfd.get() < 0)
        e = errno;
      else if (::fsync(dfd.get()) != 0 && errno != EINVAL)  // some file systems cannot fsync directories
        e = errno;
    }
    if (e) {
      note(AtomicStep::FsyncDirectory, e);
      return fail(fmt::format("{} was replaced, but fsync of its folder failed ({})", target.string(), errno_text(e)));
    }
  }
  return {};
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
