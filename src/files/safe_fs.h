#pragma once
// Opening what authorization approved, and nothing else.
//
// authorize() returns a canonical path: no component of it is a symbolic
// link. Between that check and the operation another process may swap a
// component for a link leading out of the grants. The operations therefore
// open the canonical path with open_no_symlinks(), which refuses (ELOOP or
// ENOTDIR) to follow any symbolic link on the way, the final component
// included, and then work relative to the descriptor they got. The result
// is the object the check judged, or a failure.
//
// openat2(2) with RESOLVE_NO_SYMLINKS does it in one call; on kernels
// without openat2 each component is opened in turn with O_NOFOLLOW.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/fd.h"
#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

using qova::base::UniqueFd;

// Opens an absolute path with `flags` (O_CLOEXEC is added) without following
// any symbolic link. With O_PATH|O_NOFOLLOW a final link is opened itself.
// Gives errno on failure.
std::expected<UniqueFd, int> open_no_symlinks(const Path& path, int flags);

// A new descriptor with `flags` for the object that `fd` (an O_PATH
// descriptor, say) refers to, without any path lookup: a directory that may
// be read but not searched can still be opened for reading. Goes through
// /proc/self/fd; without /proc, through "." relative to `fd`.
std::expected<UniqueFd, int> reopen(int fd, int flags);

// The parent directory of an absolute path, opened with O_PATH the same way,
// and the final name; nullopt error (EINVAL) for "/" and for a path ending
// in "..".
struct ParentAndName {
  UniqueFd parent;
  std::string name;
};
std::expected<ParentAndName, int> open_parent_no_symlinks(const Path& path);

// What stat and listing report of one item (statx(2)).
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
struct EntryMetadata {
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::optional<Timestamp> modified;
  std::optional<Timestamp> born;  // none when the file system keeps no birth time
};

// statx of `name` relative to `dirfd` (an empty name describes dirfd
// itself). Symbolic links are not followed. Gives errno on failure.
std::expected<EntryMetadata, int> metadata_at(int dirfd, const std::string& name);

// The metadata of the item at an absolute path, its final component not
// followed, reached through open_parent_no_symlinks ("/" itself directly).
std::expected<EntryMetadata, int> metadata_no_symlinks(const Path& path);

}  // namespace qova_desktop_app_lib::files
