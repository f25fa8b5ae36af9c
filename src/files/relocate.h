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
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "src/files/paths.h"

namespace qova_desktop_app_lib::files {

// rename(2) that never replaces an existing destination (EEXIST).
std::expected<void, int> rename_no_replace(const Path& from, const Path& to);
// The same between names in folders held open.
std::expected<void, int> rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Renames `source` to `destination`; when that fails for any reason (EXDEV
// between volumes, but not EEXIST) copies it to ".qova-relocate-<uuid>.tmp"
// beside the destination with copy_tree_without_following_links, renames
// the copy into place and removes the source. A failed copy or final rename
// removes the copy. The source's removal is best effort: when it fails the
// item is in both places and the relocation still succeeds. The copy is a
// recorded temporary (recovery.h) while it exists. `placed`, when given,
// runs once the item is at the destination and before the source is
// removed, so that a caller can record that the item has arrived.
//
// Both parent folders are opened once, without following links, and every
// step (the rename, the copy, its rename into place, the removals) works
// relative to them: a folder renamed meanwhile takes the item and any copy
// along with it, and nothing is left under a hidden name in it.
std::expected<void, int> relocate_restorably(const Path& source, const Path& destination,
                                             const std::function<void()>& placed = {});
// The same from the entry `source` in the folder held open as `source_dir`.
std::expected<void, int> relocate_restorably_from(int source_dir, const std::string& source, const Path& destination,
                                                  const std::function<void()>& placed = {});
// The same to the entry `destination` in the folder held open as
// `destination_dir`, whose path (for the record of the copy) is
// `destination_folder`.
std::expected<void, int> relocate_restorably_at(int source_dir, const std::string& source, int destination_dir,
                                                const std::string& destination, const Path& destination_folder,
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

// The device and inode of what is at `path` (its final link not followed).
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> identity_of(const Path& path);
std::optional<Identity> identity_at(int dirfd, const std::string& name);

// Removes what is at `path` as remove_tree does, but only while it still
// is the object `expected` names; false when it is not there or another.
bool remove_tree_if(const Path& path, const Identity& expected);

}  // namespace qova_desktop_app_lib::files
