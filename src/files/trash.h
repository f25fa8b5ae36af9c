#pragma once
// The restorable trash, and the commands that use it: delete, move and
// undo.
//
// A delete never erases: the item is renamed aside in its own directory
// (".qova-trash-<uuid>.tmp"), then relocated into its token's folder of the
// trash, and an undo record "manifest.json" is written beside it:
//
//   app-file-trash/<token>/<name>          the item under its own name
//   app-file-trash/<token>/manifest.json   the undo record
//
// An item itself named "manifest.json" is kept one level down, at
// <token>/item/manifest.json, so that it never shares a path with its
// record; the record is always created fresh (O_EXCL|O_NOFOLLOW) and so is
// never written over or through the item.
//
// Between volumes the trash is filled and emptied by copying
// (relocate_restorably); a move itself never copies.
//
// Every step can be interrupted by a crash: before its first rename a
// trash or an undo writes its record (".qova-op.json": the original path,
// the staged name, the trashed path) into the token's folder, and removes
// it once complete; an overwriting move keeps the trash's record until its
// own rename is done. recover_trash(), at start-up, finishes or undoes what
// such a record describes, so that no item stays under a hidden name: an
// interrupted trash puts the item back under its name when that is free,
// else completes the trash and its manifest; an interrupted undo is
// completed when the item has left the trash, else rolled back.
//
// Delete, move and undo hold the path locks of the paths they change, so
// that two commands on overlapping paths (one path, or a folder and what
// is inside it) run one after the other. A move whose
// rename fails puts the item it displaced back; when even that fails, its
// failure sentence names the token that holds the item.
//
// Mutations never reach into a read-only grant: a directory that strictly
// contains the folder of a read-only grant can be neither deleted, moved,
// nor overwritten by a move (GRANT_READ_ONLY).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"
#include "src/files/path_locks.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::string_view kManifestName = "manifest.json";
// The folder inside a token's folder that holds an item named like the record.
inline constexpr std::string_view kTrashItemFolder = "item";

struct TrashManifest {
  std::uint32_t version = 1;
  std::string token;
  std::string original_path;
  std::string trashed_path;
  std::uint64_t created_at = 0;
};

// {"version","token","originalPath","trashedPath","createdAt"}, pretty with
// two-space indentation and no final line break.
std::string encode_manifest(const TrashManifest& manifest);
// The strict reading: all five keys required, other keys ignored, nothing
// but white space after the object. nullopt when it is not a manifest.
std::optional<TrashManifest> decode_manifest(std::string_view text);

// Moves the item at `path` (canonical, final component as the item itself)
// into the trash and gives its token.
// With `keep_record` the record of the trashing stays for the caller to
// remove once its own step is done.
FileResult<std::string> trash_item(const Path& trash_dir, const Path& path, bool keep_record = false);

// files_delete: {"path","undoToken"}.
FileResult<Json> delete_path(const Path& trash_dir, const GrantStore& grants, const DeleteInput& input,
                             PathLocks& locks);
// files_move: {"destinationPath","sourcePath","undoToken"}; the token (or
// null) undoes an overwritten destination, not the move.
FileResult<Json> move_path(const Path& trash_dir, const GrantStore& grants, const MoveInput& input, PathLocks& locks);
// files_undo: {"restoredTo"}.
FileResult<Json> undo_item(const Path& trash_dir, const GrantStore& grants, std::string_view token, PathLocks& locks);

// Finishes or undoes the operations that a crash interrupted, and removes
// empty token folders. Run once at start-up, before any file command, with
// the grants as loaded: outside the trash it removes or moves only what
// lies inside a grant that allows writing and is the item the record names
// (by device and inode); any other record is retired, leaving what it
// points at.
void recover_trash(const Path& trash_dir, const GrantStore& grants);

}  // namespace qova_desktop_app_lib::files
