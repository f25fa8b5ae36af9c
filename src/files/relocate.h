#pragma once
// Moving items that may cross volumes, without following symbolic links.
//
// Every rename here refuses to replace what is at its destination
// (renameat2 with RENAME_NOREPLACE): an item that appears at the
// destination between a caller's check and the rename is never silently
// overwritten; the rename fails with EEXIST instead. On a file system that
// does not know the flag the rename falls back to a check followed by a
// plain rename.
//
// Errors are errno values: they never reach a user, callers report their
// own sentences.
#include <expected>
#include <functional>

#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

// rename(2) that never replaces an existing destination (EEXIST).
std::expected<void, int> rename_no_replace(const Path& from, const Path& to);

// Renames `source` to `destination`; when that fails for any reason (EXDEV
// between volumes, but not EEXIST) copies it to ".qova-relocate-<uuid>.tmp"
// beside the destination with copy_tree_without_following_links, renames
// the copy into place and removes the source. A failed copy or final rename
// removes the copy. The source's removal is best effort: when it fails the
// item is in both places and the relocation still succeeds. The copy is a
// recorded temporary (recovery.h) while it exists. `placed`, when given,
// runs once the item is at the destination and before the source is
// removed, so that a caller can record that the item has arrived.
std::expected<void, int> relocate_restorably(const Path& source, const Path& destination,
                                             const std::function<void()>& placed = {});

// Copies a tree depth first, stopping at the first failure: directories are
// made with mode 0777 (less the umask) where nothing exists yet, regular
// files keep their content and permission bits and are flushed to the disk,
// and a symbolic link or any special file fails with ENOTSUP (links are
// neither followed nor recreated).
std::expected<void, int> copy_tree_without_following_links(const Path& source, const Path& destination);

// Removes what is at `path` without following a symbolic link: a directory
// with everything in it, anything else as a single entry. Best effort.
void remove_tree(const Path& path);

}  // namespace qova_desktop_app_lib::files
