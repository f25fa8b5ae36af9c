/*
 * Opens, lists and removes folders relative to open descriptors, so that a name swapped for a link
 * midway is not followed. For a removal, remove_below() and empty_folder() call each other down
 * the tree and share one FirstError, so a failure in one branch does not stop its siblings.
 * Listings open the folder anew, which leaves the caller's descriptor untouched. Failures travel
 * as errno values.
 */
#include "platform/base/folder_at.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

namespace qova::base {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Keeps the first failure of a removal that goes on past it.
struct FirstError {
  int error = 0;
  void note(int e) {
    if (error == 0) error = e;
  }
};

void remove_below(int dirfd, const std::string& name, const RemoveTreeOptions& options, int depth, FirstError& first);

// Empties the folder open as `folder` (at `depth`).
void empty_folder(int folder, const RemoveTreeOptions& options, int depth, FirstError& first) {
  // All names are gathered before the first removal, because readdir() does not promise what it
  // shows of a folder that changes meanwhile. The listing's own descriptor is also closed before
  // the recursion starts.
  auto names = names_at(folder);
  if (!names) return first.note(names.error());
  for (const auto& n : *names) remove_below(folder, n, options, depth + 1, first);
}

void remove_below(int dirfd, const std::string& name, const RemoveTreeOptions& options, int depth, FirstError& first) {
  auto removed = [&] {
    if (options.removed) options.removed();
  };
  // Trying unlink first removes files and links, links to folders included, without a separate
  // type check that could be outdated by the time of the removal.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return removed();
  // Linux answers EISDIR for a folder; POSIX allows EPERM.
  if (errno == ENOENT) return;
  // EPERM alone does not prove a folder; the O_DIRECTORY open below settles that.
  if (errno != EISDIR && errno != EPERM) return first.note(errno);
  // The starting name has depth 0, so folders at depths 0 to 1023 are entered. Each level being
  // emptied keeps one descriptor open.
  if (depth >= kMaxTreeDepth) return first.note(ENAMETOOLONG);
  auto folder = open_folder_at(dirfd, name, O_RDONLY | O_NONBLOCK);
  if (!folder) {
    if (folder.error() != ENOENT) first.note(folder.error());
    return;
  }
  struct stat st {};
  // Working on the descriptor keeps the mode change on the folder that was opened, whatever its
  // name leads to now. Mode 0555 becomes 0755.
  if (options.make_writable && ::fstat(folder->get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(folder->get(), (st.st_mode & 07777) | S_IRWXU);
  empty_folder(folder->get(), options, depth, first);
  folder->reset();
  // Fails with ENOTEMPTY when something inside was left, but note() then keeps the earlier error
  // that explains why.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return removed();
  if (errno != ENOENT) first.note(errno);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::expected<UniqueFd, int> open_folder_at(int dirfd, const std::string& name, int flags) {
  UniqueFd fd(retry_eintr([&] { return ::openat(dirfd, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> open_folder_no_links(const std::string& path, int flags) {
  if (!path.starts_with('/')) return std::unexpected(EINVAL);
  std::vector<std::string> parts;
  // Empty pieces from doubled or trailing slashes are dropped: "/a//b/" gives a and b, and "/"
  // gives no parts. A "." component is refused like "..".
  for (std::size_t i = 1; i <= path.size();) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    if (!parts.empty() && (parts.back() == ".." || parts.back() == ".")) return std::unexpected(EINVAL);
    i = j + 1;
  }
  // Remembers for the whole process that the kernel lacks openat2. Relaxed order is enough, as a
  // thread that still reads false merely makes one more call that fails with ENOSYS.
  static std::atomic<bool> no_openat2{false};
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW covers the last component only; this makes the kernel refuse a link in the others
    // too.
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = retry_eintr([&] { return ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(errno);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  // Without openat2: one component at a time, each refused when a link.
  UniqueFd dir(::open("/", (parts.empty() ? flags : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  // Folders on the way are opened with O_PATH, which needs no read permission on them; the last
  // one gets the caller's flags. The parent is closed only once its child is open.
  for (std::size_t i = 0; i < parts.size(); ++i)
    dir = QOVA_TRY(open_folder_at(dir.get(), parts[i], i + 1 == parts.size() ? flags : O_PATH));
  return dir;
}

std::expected<void, int> each_name_at(int dirfd, const std::function<bool(std::string_view)>& each) {
  // A dup() would share the read position with `dirfd`; opening "." gives a separate one.
  auto own = open_folder_at(dirfd, ".");
  if (!own) return std::unexpected(own.error());
  // `own` keeps the descriptor until the stream has taken it, so a failure here still closes it,
  // and closes it once.
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(own->get()));
  if (!stream) return std::unexpected(errno);
  own->release();  // the stream's now
  for (;;) {
    // readdir() returns null both at the end and on an error, and leaves errno alone at the end.
    // It is cleared in each round because `each` may have set it.
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) {
      if (errno != 0) return std::unexpected(errno);
      return {};
    }
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    if (!each(n)) return {};
  }
}

std::expected<std::vector<std::string>, int> names_at(int dirfd) {
  std::vector<std::string> names;
  auto listed = each_name_at(dirfd, [&](std::string_view n) {
    names.emplace_back(n);
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return names;
}

std::expected<void, int> remove_tree_at(int dirfd, const std::string& name, const RemoveTreeOptions& options) {
  // Without this check, ".." or "a/b" could lead the removal outside the folder `dirfd` stands
  // for.
  if (!is_plain_file_name(name)) return std::unexpected(EINVAL);
  FirstError first;
  remove_below(dirfd, name, options, 0, first);
  if (first.error != 0) return std::unexpected(first.error);
  return {};
}

}  // namespace qova::base
