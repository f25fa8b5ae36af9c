#include "src/files/safe_fs.h"

#include "platform/base/error.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qova_desktop_app_lib::files {
namespace {

std::atomic<bool> g_openat2_missing{false};

std::expected<UniqueFd, int> open_by_walk(const Path& path, int flags) {
  auto parts = components(path.native());
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  if (parts.empty()) {
    if (flags & O_PATH) return dir;
    int fd = ::openat(dir.get(), ".", flags | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return UniqueFd(fd);
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return std::unexpected(EXDEV);
    int fd = ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    dir = UniqueFd(fd);
  }
  if (parts.back() == "..") return std::unexpected(EXDEV);
  bool link_wanted = (flags & O_PATH) && (flags & O_NOFOLLOW);
  int fd = ::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd out(fd);
  if ((flags & O_PATH) && !link_wanted) {
    // O_PATH|O_NOFOLLOW opens a final link itself; the caller asked for
    // the object, and a link is not followed here.
    struct stat st;
    if (::fstat(out.get(), &st) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  }
  return out;
}

}  // namespace

std::expected<UniqueFd, int> open_no_symlinks(const Path& path, int flags) {
  if (path.native().empty() || path.native()[0] != '/') return std::unexpected(EINVAL);
  if (!g_openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(errno);
    g_openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_by_walk(path, flags);
}

std::expected<UniqueFd, int> reopen(int fd, int flags) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int out = ::open(proc.c_str(), flags | O_CLOEXEC);
  if (out >= 0) return UniqueFd(out);
  if (errno != ENOENT) return std::unexpected(errno);
  out = ::openat(fd, ".", flags | O_CLOEXEC);
  if (out < 0) return std::unexpected(errno);
  return UniqueFd(out);
}

std::expected<ParentAndName, int> open_parent_no_symlinks(const Path& path) {
  auto up = parent(path.native());
  auto name = file_name(path.native());
  if (!up || !name) return std::unexpected(EINVAL);
  auto fd = QOVA_TRY(open_no_symlinks(Path(*up), O_PATH | O_DIRECTORY));
  return ParentAndName{std::move(fd), std::move(*name)};
}

std::expected<EntryMetadata, int> metadata_at(int dirfd, const std::string& name) {
  struct statx sx {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT;
  if (name.empty()) flags |= AT_EMPTY_PATH;
  if (::statx(dirfd, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::unexpected(errno);
  EntryMetadata m;
  m.mode = sx.stx_mode;
  m.size = sx.stx_size;
  if (sx.stx_mask & STATX_MTIME) m.modified = Timestamp{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME) m.born = Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  return m;
}

std::expected<EntryMetadata, int> metadata_no_symlinks(const Path& path) {
  if (components(path.native()).empty()) {
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::unexpected(errno);
    return metadata_at(root.get(), "");
  }
  auto pn = QOVA_TRY(open_parent_no_symlinks(path));
  return metadata_at(pn.parent.get(), pn.name);
}

}  // namespace qova_desktop_app_lib::files
