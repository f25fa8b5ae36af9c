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
// Mutations never reach into a read-only grant: a directory that strictly
// contains the folder of a read-only grant can be neither deleted, moved,
// nor overwritten by a move (GRANT_READ_ONLY).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/files/errors.h"
#include "src/files/grants.h"
#include "src/files/inputs.h"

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
FileResult<std::string> trash_item(const Path& trash_dir, const Path& path);

// files_delete: {"path","undoToken"}.
FileResult<Json> delete_path(const Path& trash_dir, const GrantStore& grants, const DeleteInput& input);
// files_move: {"destinationPath","sourcePath","undoToken"}; the token (or
// null) undoes an overwritten destination, not the move.
FileResult<Json> move_path(const Path& trash_dir, const GrantStore& grants, const MoveInput& input);
// files_undo: {"restoredTo"}.
FileResult<Json> undo_item(const Path& trash_dir, const GrantStore& grants, std::string_view token);

}  // namespace qova_desktop_app_lib::files
