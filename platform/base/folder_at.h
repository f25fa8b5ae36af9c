#pragma once
// Folders worked on through descriptors, never through a symbolic link: a
// folder opened so that a link in its place is refused, its names listed
// through the descriptor, and a tree removed name by name below it.
//
// Whoever else writes in these folders (another process, the user) can
// swap a name for a link at any moment; these calls never follow one, so a
// link swapped in makes them fail or removes the link itself, never what it
// points at. Failures give the errno value (errno_text() in error.h words
// it).
#include <fcntl.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace qova::base {

// The name is a plain file name: not empty, ".", ".." nor holding a '/'.
bool is_plain_file_name(std::string_view name);

// Opens the folder `name` in the folder open as `dirfd` (AT_FDCWD: the
// working folder) with `flags` (O_RDONLY to list it, O_PATH only to work in
// it) and O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC. A link at `name` is refused
// (ELOOP or ENOTDIR), and so is anything else that is not a folder
// (ENOTDIR), without waiting on it. Of a `name` with '/', only the last
// component is held to this.
std::expected<UniqueFd, int> open_folder_at(int dirfd, const std::string& name, int flags = O_RDONLY);

// Opens the folder at the absolute `path` with `flags` as open_folder_at()
// does, following no symbolic link in any of its components, the last
// included: a link on the way is refused (ELOOP, or ENOTDIR), and so are a
// relative path and a ".." component (EINVAL).
std::expected<UniqueFd, int> open_folder_no_links(const std::string& path, int flags = O_RDONLY);

// Calls `each` with every name in the folder open as `dirfd` ("." and ".."
// left out), in the order the file system gives, until it returns false.
// The folder is read through a descriptor of its own, so `dirfd` (which may
// be an O_PATH one) keeps its position and stays open.
std::expected<void, int> each_name_at(int dirfd, const std::function<bool(std::string_view)>& each);
// The names of that folder, all at once.
std::expected<std::vector<std::string>, int> names_at(int dirfd);

struct RemoveTreeOptions {
  // A folder whose owner may not empty it (no write or search bit, as an
  // unpacked archive can leave it) is given the owner's bits first.
  bool make_writable = false;
  // Called after each name is removed, a file, a link or an emptied folder
  // (the place where a test makes a crash).
  std::function<void()> removed = {};
};

// How deep a tree remove_tree_at() goes: a folder below this many levels is
// left (ENAMETOOLONG, as for a path that long), so that neither the stack
// nor the descriptors run out.
inline constexpr int kMaxTreeDepth = 1024;

// Removes `name` (a plain file name) in the folder open as `dirfd` and, when
// it is a folder, everything in it, never following a link: a link, at
// `name` or inside, is removed itself. A name that is already gone counts
// as removed. What can
// be removed is removed even when some of it cannot; the errno is then the
// first failure's.
std::expected<void, int> remove_tree_at(int dirfd, const std::string& name, const RemoveTreeOptions& options = {});

}  // namespace qova::base
