#include "src/files/relocate.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/folder_at.h"
#include "src/files/recovery.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

// Called with what a copy made at the top, as soon as it exists.
using Made = std::function<void(const struct stat&)>;

std::expected<void, int> copy_file_at(int src_dir, const std::string& src_name, int dst_dir,
                                      const std::string& dst_name, const Made& made) {
  UniqueFd in(::openat(src_dir, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ENOTSUP);
  UniqueFd out(::openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno);
  if (made) {
    crash_point("relocate-copy-made");
    struct stat mst;
    if (::fstat(out.get(), &mst) != 0) return std::unexpected(errno);
    made(mst);
  }
  for (;;) {
    ssize_t n =
        qova::base::retry_eintr([&] { return ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0); });
    if (n > 0) continue;
    if (n == 0) break;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno);
    // No in-kernel copy between these file systems: copy through a buffer.
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t r = qova::base::read_exact(in.get(), buf.data(), buf.size());
      if (r < 0) return std::unexpected(errno);
      if (!qova::base::write_all(out.get(), buf.data(), static_cast<std::size_t>(r))) return std::unexpected(errno);
      if (static_cast<std::size_t>(r) < buf.size()) break;  // the end of the file
    }
    break;
  }
  // The permission bits only: a copy never carries set-id bits.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return std::unexpected(errno);
  if (::fsync(out.get()) != 0) return std::unexpected(errno);
  crash_point("relocate-copied-file");
  return {};
}

std::expected<void, int> copy_at(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                                 const Made& made = {}) {
  struct stat st;
  if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISREG(st.st_mode)) return copy_file_at(src_dir, src_name, dst_dir, dst_name, made);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTSUP);
  auto src = QOVA_TRY(qova::base::open_folder_at(src_dir, src_name));
  if (::mkdirat(dst_dir, dst_name.c_str(), 0777) != 0) return std::unexpected(errno);
  auto dst = QOVA_TRY(qova::base::open_folder_at(dst_dir, dst_name, O_PATH));
  if (made) {
    crash_point("relocate-copy-made");
    struct stat mst;
    if (::fstat(dst.get(), &mst) != 0) return std::unexpected(errno);
    made(mst);
  }
  auto names = QOVA_TRY(qova::base::names_at(src.get()));
  for (const auto& n : names) {
    auto r = copy_at(src.get(), n, dst.get(), n, {});
    if (!r) return r;
  }
  // The folder's own bits last, once nothing more is made in it.
  auto opened = QOVA_TRY(reopen(dst.get(), O_RDONLY | O_DIRECTORY));
  if (::fchmod(opened.get(), st.st_mode & 0777) != 0) return std::unexpected(errno);
  return {};
}

// Removes `name` and all below it without following a link; best effort.
void remove_at(int dirfd, const std::string& name) {
  (void)qova::base::remove_tree_at(dirfd, name, {.removed = [] { crash_point("removed-entry"); }});
}

}  // namespace

std::expected<void, int> rename_no_replace_at(int sfd, const std::string& from, int dfd, const std::string& to) {
  if (::renameat2(sfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  // EINVAL is also what a file system without RENAME_NOREPLACE answers.
  // Tell the two apart with a plain check, then rename.
  struct stat st;
  if (::fstatat(dfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  if (::renameat(sfd, from.c_str(), dfd, to.c_str()) == 0) return {};
  return std::unexpected(errno);
}

std::expected<void, int> rename_no_replace(const Path& from, const Path& to) {
  // Both ends are reached through their parents opened without following
  // any symbolic link, so a link swapped into either path cannot redirect
  // the rename.
  auto src = QOVA_TRY(open_parent_no_symlinks(from));
  auto dst = QOVA_TRY(open_parent_no_symlinks(to));
  return rename_no_replace_at(src.parent.get(), src.name, dst.parent.get(), dst.name);
}

std::expected<void, int> relocate_restorably_at(int sfd, const std::string& source, int dfd,
                                                const std::string& destination, const Path& destination_folder,
                                                const std::function<void()>& placed) {
  auto renamed = rename_no_replace_at(sfd, source, dfd, destination);
  if (renamed) {
    crash_point("relocate-placed");
    if (placed) placed();
    return {};
  }
  // Something is already at the destination: copying would not change that.
  if (renamed.error() == EEXIST) return renamed;
  const std::string copy = temp_name(kRelocateTempPrefix);
  // Recorded before it is made, then with its identity as soon as it
  // exists, so that the next start removes it whenever a crash leaves it
  // (and nothing else of that name).
  RecordedTemp recorded(dfd, destination_folder, copy);
  auto made = [&](const struct stat& st) { recorded.made(st.st_dev, st.st_ino); };
  if (auto copied = copy_at(sfd, source, dfd, copy, made); !copied) {
    remove_at(dfd, copy);
    return copied;
  }
  if (auto moved = rename_no_replace_at(dfd, copy, dfd, destination); !moved) {
    remove_at(dfd, copy);
    return moved;
  }
  crash_point("relocate-placed");
  if (placed) placed();
  remove_at(sfd, source);
  return {};
}

std::expected<void, int> relocate_restorably_from(int source_dir, const std::string& source, const Path& destination,
                                                  const std::function<void()>& placed) {
  auto dst = QOVA_TRY(open_parent_no_symlinks(destination));
  auto folder = parent(destination.native());
  if (!folder) return std::unexpected(EINVAL);
  return relocate_restorably_at(source_dir, source, dst.parent.get(), dst.name, Path(*folder), placed);
}

std::expected<void, int> relocate_restorably(const Path& source, const Path& destination,
                                             const std::function<void()>& placed) {
  auto src = QOVA_TRY(open_parent_no_symlinks(source));
  return relocate_restorably_from(src.parent.get(), src.name, destination, placed);
}

std::expected<void, int> copy_tree_without_following_links(const Path& source, const Path& destination) {
  auto src = QOVA_TRY(open_parent_no_symlinks(source));
  auto dst = QOVA_TRY(open_parent_no_symlinks(destination));
  return copy_at(src.parent.get(), src.name, dst.parent.get(), dst.name, {});
}

void remove_tree(const Path& path) {
  auto pn = open_parent_no_symlinks(path);
  if (!pn) return;
  remove_at(pn->parent.get(), pn->name);
}

std::optional<Identity> identity_at(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<Identity> identity_of(const Path& path) {
  auto pn = open_parent_no_symlinks(path);
  if (!pn) return std::nullopt;
  return identity_at(pn->parent.get(), pn->name);
}

bool remove_tree_if(const Path& path, const Identity& expected) {
  auto pn = open_parent_no_symlinks(path);
  if (!pn || identity_at(pn->parent.get(), pn->name) != expected) return false;
  remove_at(pn->parent.get(), pn->name);
  return true;
}

}  // namespace qova_desktop_app_lib::files
