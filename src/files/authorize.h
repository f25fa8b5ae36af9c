#pragma once
// Path authorization: every path an agent names is put into canonical form
// and must lie inside a granted folder; when the command changes something
// the deciding grant (the deepest one containing the path) must allow
// writing. A pure function of the path, the file system at that moment and
// the grant list.
//
// The file system may change after the check. Operations therefore act on
// the returned canonical path through safe_fs.h (no symbolic link followed),
// so a link swapped in afterwards cannot redirect them out of the grants.
#include <string_view>

#include "src/files/errors.h"
#include "src/files/grants.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::size_t kMaxPathBytes = 4096;

enum class Access { Read, Write };
// Resolve: a final symbolic link is followed (the target is acted on).
// KeepLeaf: a final symbolic link is itself the item (moved, deleted).
enum class Leaf { Resolve, KeepLeaf };

struct Authorized {
  Path path;               // canonical
  const FileGrant* grant;  // into the store; valid while its read side is held
};

// INVALID_PATH, PATH_UNAVAILABLE, PATH_OUTSIDE_GRANTS or GRANT_READ_ONLY.
FileResult<Authorized> authorize(const GrantStore& store, std::string_view path, Access access, Leaf leaf);

// The canonical form: for an existing path realpath(3) of it; for a path
// whose tail does not exist, the canonical deepest existing ancestor and
// the missing names unchanged. A dangling final link stays the link's path.
FileResult<Path> canonicalize_for_access(std::string_view path, Leaf leaf);

}  // namespace qova_desktop_app_lib::files
