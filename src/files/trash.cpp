#include "src/files/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/base/fd.h"
#include "platform/base/folder_at.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/staged_file.h"
#include "platform/base/time.h"
#include "platform/base/utf8.h"
#include "platform/base/uuid.h"
#include "src/files/authorize.h"
#include "src/files/recovery.h"
#include "src/files/relocate.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

// An undo record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr std::string_view kLog = "qova_desktop_app_lib::files";
// The record of an operation under way, in the token's folder.
constexpr std::string_view kOpRecordName = ".qova-op.json";
// The staged file that replaces it (".qova-op-<uuid>.tmp").
constexpr std::string_view kOpTempPrefix = ".qova-op-";
// A token's folder renamed out of the trash before it is removed.
constexpr std::string_view kRetiredPrefix = ".qova-retired-";
constexpr std::string_view kStagePrefix = ".qova-trash-";

std::uint64_t now_millis() {
  auto t = qova::base::now();
  if (t.seconds < 0) return 0;
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

bool same_path(const Path& a, const Path& b) { return components(a.native()) == components(b.native()); }

bool plain_component(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos;
}

// The trash folder's path with the data folder in canonical form, so that
// recorded paths hold no link. The data folder may be reached through a
// link; the trash folder itself never is: every step opens the paths below
// it without following a link, so a link put in its place (to a folder
// outside, say) is refused, never read, written or emptied.
std::optional<Path> canonical_trash(const Path& trash_dir) {
  auto up = parent(trash_dir.native());
  auto name = file_name(trash_dir.native());
  if (!up || !name) return std::nullopt;
  auto data = real_path(Path(*up));
  if (!data) return std::nullopt;
  return join(*data, *name);
}

// Removes `name` (flags as unlinkat's) in the folder `dir`, reached without
// following a link.
bool remove_in(const Path& dir, std::string_view name, int flags) {
  auto fd = open_no_symlinks(dir, O_PATH | O_DIRECTORY);
  return fd && ::unlinkat(fd->get(), std::string(name).c_str(), flags) == 0;
}

// Makes the folder `name` in the folder `dir`, reached without following a
// link; one that exists already counts when `existing` says so.
std::expected<UniqueFd, int> folder_in(const Path& dir, const std::string& name, bool existing) {
  auto fd = QOVA_TRY(open_no_symlinks(dir, O_PATH | O_DIRECTORY));
  if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && !(existing && errno == EEXIST)) return std::unexpected(errno);
  return qova::base::open_folder_at(fd.get(), name, O_PATH);
}

// Makes the trash folder (in the data folder, which is made when missing)
// and the token's folder in it; the token's folder's canonical path.
std::optional<Path> make_token_folder(const Path& trash_dir, const std::string& token) {
  std::error_code ec;
  std::filesystem::create_directories(trash_dir.parent_path(), ec);
  auto canon = canonical_trash(trash_dir);
  if (!canon) return std::nullopt;
  auto trash = folder_in(canon->parent_path(), canon->filename().native(), /*existing=*/true);
  if (!trash || ::mkdirat(trash->get(), token.c_str(), 0777) != 0) return std::nullopt;
  return join(*canon, token);
}

// True when `item` is a directory that strictly contains the folder of a
// read-only grant: moving it away would change what that grant shows.
bool holds_read_only_root(const GrantStore& grants, const Path& item, const EntryMetadata& m) {
  if (!S_ISDIR(m.mode)) return false;
  for (const auto& g : grants.grants) {
    if (g.write) continue;
    auto root = grant_root(g.path);
    if (root && is_within(item, *root) && !same_path(item, *root)) return true;
  }
  return false;
}

// True when the directory lists at least one entry, or an error in place
// of one. A directory that cannot be opened counts as empty.
bool directory_has_entries(const Path& dir) {
  auto fd = open_no_symlinks(dir, O_PATH | O_DIRECTORY);
  if (!fd) return false;
  bool any = false;
  auto listed = qova::base::each_name_at(fd->get(), [&](std::string_view) {
    any = true;
    return false;
  });
  return any || !listed;
}

// Creates the record in the token's folder; it never replaces anything
// and never follows a link.
bool write_manifest(const Path& token_dir, const std::string& text) {
  auto dir = open_no_symlinks(token_dir, O_PATH | O_DIRECTORY);
  if (!dir) return false;
  UniqueFd out(::openat(dir->get(), std::string(kManifestName).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return false;
  return qova::base::write_all(out.get(), text.data(), text.size());
}

std::optional<std::string> read_manifest(const Path& file) {
  auto fd = open_no_symlinks(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  if (!qova::base::read_to_end(fd->get(), text, kMaxManifestBytes)) return std::nullopt;
  return text;
}

// The trashed item's place, when `trashed` is the token's folder followed
// by one or more plain components ("..", "." and empty parts refused):
// a record cannot point the restore at anything outside its own folder.
std::optional<Path> trashed_place(std::string_view trashed, const std::vector<Path>& token_dirs, const Path& canon) {
  for (const auto& dir : token_dirs) {
    const std::string& prefix = dir.native();
    if (trashed.size() <= prefix.size() + 1 || trashed.substr(0, prefix.size()) != prefix ||
        trashed[prefix.size()] != '/')
      continue;
    std::string_view rest = trashed.substr(prefix.size() + 1);
    Path out = canon;
    std::size_t i = 0;
    for (;;) {
      std::size_t j = rest.find('/', i);
      std::string_view c = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (!plain_component(c)) return std::nullopt;
      out = join(out, c);
      if (j == std::string_view::npos) return out;
      i = j + 1;
    }
  }
  return std::nullopt;
}

Json delete_result(const Path& path, const std::string& token) {
  Json out = Json::object();
  out["path"] = path_text(path);
  out["undoToken"] = token;
  return out;
}

// The record of an operation under way, "op" being "trash" or "undo":
// written into the token's folder before the first rename and removed once
// the operation is complete, so that the next start can finish or undo an
// operation that a crash interrupted (recover_trash).
struct OpRecord {
  std::string op;
  std::string token;
  std::string original_path;
  std::string staged_path;
  std::string trashed_path;
  // The item's device and inode, which its staging rename keeps: recovery
  // touches the staged name only while it still is this item. Records of
  // older runs have none.
  std::optional<Identity> item;
  // A copy's device and inode, once a relocation between volumes has put
  // one at the trashed path.
  std::optional<Identity> placed;
};

std::string encode_record(const OpRecord& r) {
  Json j = Json::object();
  j["op"] = r.op;
  j["token"] = r.token;
  j["originalPath"] = r.original_path;
  j["stagedPath"] = r.staged_path;
  j["trashedPath"] = r.trashed_path;
  if (r.item) {
    j["stagedDevice"] = static_cast<std::uint64_t>(r.item->device);
    j["stagedInode"] = static_cast<std::uint64_t>(r.item->inode);
  }
  if (r.placed) {
    j["trashedDevice"] = static_cast<std::uint64_t>(r.placed->device);
    j["trashedInode"] = static_cast<std::uint64_t>(r.placed->inode);
  }
  return qova::base::dump(j, 2);
}

std::optional<OpRecord> decode_record(std::string_view text) {
  auto j = qova::base::read_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto op = qova::base::get_string(*j, "op");
  auto token = qova::base::get_string(*j, "token");
  auto original = qova::base::get_string(*j, "originalPath");
  auto staged = qova::base::get_string(*j, "stagedPath");
  auto trashed = qova::base::get_string(*j, "trashedPath");
  if (!op || !token || !original || !staged || !trashed) return std::nullopt;
  OpRecord r{std::move(*op), std::move(*token), std::move(*original), std::move(*staged), std::move(*trashed), {}, {}};
  auto identity = [&](const char* device, const char* inode) -> std::optional<Identity> {
    auto d = qova::base::get_u64(*j, device);
    auto i = qova::base::get_u64(*j, inode);
    if (!d || !i) return std::nullopt;
    return Identity{static_cast<dev_t>(*d), static_cast<ino_t>(*i)};
  };
  r.item = identity("stagedDevice", "stagedInode");
  r.placed = identity("trashedDevice", "trashedInode");
  return r;
}

// Replaces the record (never through a link) by a staged file that is
// flushed, renamed over it and its folder flushed: a crash leaves the old
// record or the new one, never a cut one.
bool write_record(const Path& token_dir, const OpRecord& record) {
  auto dir = open_no_symlinks(token_dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return false;
  qova::base::StagedFileOptions options;
  options.prefix = std::string(kOpTempPrefix);
  auto staged = qova::base::StagedFile::create_at(dir->get(), std::move(options));
  return staged && staged->write(encode_record(record)) && staged->commit(std::string(kOpRecordName));
}

void drop_record(const Path& token_dir) { remove_in(token_dir, kOpRecordName, 0); }

bool exists_no_follow(const Path& p) { return metadata_no_symlinks(p).has_value(); }

// Names that the token's folder keeps for itself: an item named so is kept
// one level down, in kTrashItemFolder.
bool reserved_in_token_folder(std::string_view name) { return name == kManifestName || name.starts_with(".qova-"); }

// Puts `item` (in the token's folder, or staged beside its name) back as
// `name` in the folder held open as `folder_fd` (at `folder`) and removes
// the token's folder. Once the item is in place the folder is first renamed
// out of the trash in one step, so that a crash after that never leaves a
// token that points at a half-removed item.
std::expected<void, int> put_back_at(const Path& canon, const Path& token_dir, const Path& item, int folder_fd,
                                     const std::string& name, const Path& folder) {
  const Path retired = join(canon, std::string(kRetiredPrefix) + qova::base::Uuid::v4().to_string());
  bool moved_out = false;
  auto from = QOVA_TRY(open_parent_no_symlinks(item));
  QOVA_TRY(relocate_restorably_at(from.parent.get(), from.name, folder_fd, name, folder,
                                  [&] { moved_out = rename_no_replace(token_dir, retired).has_value(); }));
  remove_tree(moved_out ? retired : token_dir);
  return {};
}

std::expected<void, int> put_back(const Path& canon, const Path& token_dir, const Path& item, const Path& original) {
  auto to = QOVA_TRY(open_parent_no_symlinks(original));
  auto folder = parent(original.native());
  if (!folder) return std::unexpected(EINVAL);
  return put_back_at(canon, token_dir, item, to.parent.get(), to.name, Path(*folder));
}

// Takes a token's folder out of the trash in one rename, then removes it.
void retire(const Path& canon, const Path& token_dir) {
  const Path retired = join(canon, std::string(kRetiredPrefix) + qova::base::Uuid::v4().to_string());
  remove_tree(rename_no_replace(token_dir, retired) ? retired : token_dir);
}

// The names in the folder `dir` (reached without following a link); none
// when it cannot be read.
std::vector<std::string> names_in(const Path& dir) {
  auto fd = open_no_symlinks(dir, O_PATH | O_DIRECTORY);
  if (!fd) return {};
  return qova::base::names_at(fd->get()).value_or(std::vector<std::string>{});
}

// Removes the partial copies that a relocation into `dir` left.
void remove_partial_copies(const Path& dir) {
  for (const auto& name : names_in(dir))
    if (name.starts_with(kRelocateTempPrefix)) remove_tree(join(dir, name));
}

// Finishes or undoes the trashing that `r` records: the item goes back
// under its name when that is free, else its trash is completed with a
// manifest so that its token works. The user's side is touched only inside
// a grant that allows writing, and the staged name only while it still is
// the item recorded; otherwise what is there is left and the record goes.
void recover_trashing(const GrantStore& grants, const Path& canon, const Path& token_dir, const OpRecord& r,
                      const Path& place) {
  const Path original(r.original_path), staged(r.staged_path);
  remove_partial_copies(token_dir);
  remove_partial_copies(place.parent_path());
  // A manifest written before the crash may be cut short; it is written anew.
  remove_in(token_dir, kManifestName, 0);
  const bool granted = writable_here(grants, original);
  const bool staged_ours = granted && r.item && identity_of(staged) == r.item;
  const auto at_place = identity_of(place);
  const bool place_ours = at_place && (at_place == r.item || at_place == r.placed);
  Path item;
  if (place_ours) {
    // Only a whole copy is renamed into the trash: what is left at the
    // staged name is a source whose removal was interrupted.
    if (staged_ours) remove_tree_if(staged, *r.item);
    item = place;
  } else if (staged_ours) {
    // A copy that was not yet recorded goes: the item itself is staged.
    if (at_place) remove_tree(place);
    item = staged;
  } else if (at_place) {
    // Not known to be the item (an older run's record, say): it stays in
    // the trash, which its token opens; nothing of the user's is touched.
    TrashManifest m{1, r.token, r.original_path, place.native(), now_millis()};
    if (write_manifest(token_dir, encode_manifest(m))) drop_record(token_dir);
    return;
  } else {
    retire(canon, token_dir);  // staged before the crash, or not ours to move
    return;
  }
  if (granted && !exists_no_follow(original) && put_back(canon, token_dir, item, original)) return;
  if (item == staged && !relocate_restorably(staged, place)) {
    qova::log::warn(kLog, "a staged item could not be put back nor trashed; it stays recorded for the next start");
    return;
  }
  TrashManifest m{1, r.token, r.original_path, place.native(), now_millis()};
  if (write_manifest(token_dir, encode_manifest(m))) drop_record(token_dir);
}

// Removes the staged records that a crash left in a token's folder.
void remove_record_leftovers(const Path& token_dir) {
  auto dir = open_no_symlinks(token_dir, O_PATH | O_DIRECTORY);
  if (!dir) return;
  for (const auto& name : qova::base::names_at(dir->get()).value_or(std::vector<std::string>{})) {
    struct stat st;
    if (name.starts_with(kOpTempPrefix) && name.ends_with(".tmp") &&
        ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir->get(), name.c_str(), 0);
  }
}

// Where an undo takes an item from and puts it.
struct UndoPlan {
  Path canon;      // the trash folder
  Path token_dir;  // in canon
  std::string folder;
  Path place;   // the item in the token's folder
  Path target;  // authorized
};

// Reads and checks the token's manifest and authorizes its original path.
FileResult<UndoPlan> plan_undo(const Path& trash_dir, const GrantStore& grants, std::string_view token) {
  auto uuid = qova::base::Uuid::parse(token);
  if (!uuid) return fail(code::kInvalidUndoToken, msg::kUndoTokenInvalid);
  std::string folder = uuid->to_string();
  auto canon = canonical_trash(trash_dir);
  if (!canon) return fail(code::kUndoNotFound, msg::kUndoNotFound);
  Path token_dir = join(*canon, folder);
  auto text = read_manifest(join(token_dir, kManifestName));
  if (!text) return fail(code::kUndoNotFound, msg::kUndoNotFound);
  auto m = decode_manifest(*text);
  if (!m) return fail(code::kUndoCorrupt, msg::kUndoRecordCorrupt);
  if (m->version != 1 || m->token != token) return fail(code::kUndoCorrupt, msg::kUndoRecordInvalid);
  auto place = trashed_place(m->trashed_path, {join(trash_dir, folder), token_dir}, token_dir);
  if (!place) return fail(code::kUndoCorrupt, msg::kUndoRecordInvalid);
  auto auth = QOVA_TRY(authorize(grants, m->original_path, Access::Write, Leaf::KeepLeaf));
  return UndoPlan{*canon, std::move(token_dir), std::move(folder), std::move(*place), std::move(auth.path)};
}

// Restores what `plan` names; the caller holds the locks of its paths.
FileResult<Json> carry_out_undo(const UndoPlan& plan) {
  if (metadata_no_symlinks(plan.target)) return fail(code::kAlreadyExists, msg::kOriginalOccupied);
  // An item stored under the record's own name (by an older version) is
  // restored without one, so that the record never writes over it.
  const bool recorded = plan.place != join(plan.token_dir, kOpRecordName);
  if (recorded && !write_record(plan.token_dir,
                                OpRecord{"undo", plan.folder, plan.target.native(), "", plan.place.native(), {}, {}}))
    return std::unexpected(io_error("Could not restore the item."));
  crash_point("undo-recorded");
  auto moved = put_back(plan.canon, plan.token_dir, plan.place, plan.target);
  if (!moved) {
    if (recorded) drop_record(plan.token_dir);
    if (moved.error() == EEXIST) return fail(code::kAlreadyExists, msg::kOriginalOccupied);
    if (moved.error() == ENOENT && !exists_no_follow(plan.place)) return fail(code::kUndoNotFound, msg::kUndoNotFound);
    return std::unexpected(io_error("Could not restore the item."));
  }
  Json out = Json::object();
  out["restoredTo"] = path_text(plan.target);
  return out;
}

}  // namespace

std::string encode_manifest(const TrashManifest& m) {
  Json j = Json::object();
  j["version"] = m.version;
  j["token"] = m.token;
  j["originalPath"] = m.original_path;
  j["trashedPath"] = m.trashed_path;
  j["createdAt"] = m.created_at;
  return qova::base::dump(j, 2);
}

std::optional<TrashManifest> decode_manifest(std::string_view text) {
  auto j = qova::base::read_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto version = qova::base::get_u32(*j, "version");
  auto token = qova::base::get_string(*j, "token");
  auto original = qova::base::get_string(*j, "originalPath");
  auto trashed = qova::base::get_string(*j, "trashedPath");
  auto created = qova::base::get_u64(*j, "createdAt");
  if (!version || !token || !original || !trashed || !created) return std::nullopt;
  return TrashManifest{*version, std::move(*token), std::move(*original), std::move(*trashed), *created};
}

FileResult<std::string> trash_item(const Path& trash_dir, const Path& path, bool keep_record) {
  std::string token = qova::base::Uuid::v4().to_string();
  auto made = make_token_folder(trash_dir, token);
  if (!made) return std::unexpected(io_error("Could not prepare the restorable trash."));
  const Path canon = made->parent_path(), token_dir = *made;

  auto name = file_name(path.native());
  auto up = parent(path.native());
  if (!name || !up) return fail(code::kInvalidPath, msg::kItemNoParent);
  Path trashed = join(token_dir, *name);
  if (reserved_in_token_folder(*name)) {
    Path holder = join(token_dir, kTrashItemFolder);
    if (!folder_in(token_dir, std::string(kTrashItemFolder), /*existing=*/false))
      return std::unexpected(io_error("Could not prepare the restorable trash."));
    trashed = join(holder, *name);
  }

  const std::string stage = temp_name(kStagePrefix);
  Path staged = join(Path(*up), stage);
  if (!qova::base::is_valid_utf8(path.native()) || !qova::base::is_valid_utf8(trashed.native()) ||
      !qova::base::is_valid_utf8(staged.native())) {
    // Neither record could give the path back: nothing is moved.
    remove_tree(token_dir);
    return std::unexpected(io_error("Could not record the undo manifest."));
  }
  // The item's folder is held open from here on: its staging, its roll-back
  // and the removal of a copied source all go through it, so that a rename
  // of the folder (by another program) takes the item along and never
  // leaves it under the staged name.
  auto folder = open_parent_no_symlinks(path);
  auto item = folder ? identity_at(folder->parent.get(), folder->name) : std::nullopt;
  if (!item) {
    remove_tree(token_dir);
    return fail(code::kNotFound, msg::kPathDoesNotExist);
  }
  const int at = folder->parent.get();
  OpRecord record{"trash", token, path.native(), staged.native(), trashed.native(), item, {}};
  if (!write_record(token_dir, record)) {
    remove_tree(token_dir);
    return std::unexpected(io_error("Could not prepare the restorable trash."));
  }
  crash_point("trash-recorded");

  if (auto s = rename_no_replace_at(at, folder->name, at, stage); !s) {
    remove_tree(token_dir);
    if (s.error() == ENOENT) return fail(code::kNotFound, msg::kPathDoesNotExist);
    return std::unexpected(io_error("Could not stage the item for restorable trash; nothing was deleted."));
  }
  crash_point("trash-staged");
  // A copy between volumes is recorded once in place, before its source
  // goes, so that the next start knows it for the item.
  auto placed = [&] {
    if (auto now = identity_of(trashed); now && now != item) {
      record.placed = now;
      (void)write_record(token_dir, record);
    }
  };
  if (!relocate_restorably_from(at, stage, trashed, placed)) {
    if (rename_no_replace_at(at, stage, at, folder->name)) {
      remove_tree(token_dir);
      return std::unexpected(io_error("Could not move the item to restorable trash; the operation was rolled back."));
    }
    // The name was taken meanwhile: the record stays, and the next start
    // puts the item back or completes its trash.
    return std::unexpected(
        io_error("Could not move the item to restorable trash, and its name was taken meanwhile; the next start puts "
                 "it back or keeps it in the restorable trash."));
  }
  crash_point("trash-relocated");

  TrashManifest m{1, token, path.native(), trashed.native(), now_millis()};
  if (!write_manifest(token_dir, encode_manifest(m))) {
    if (put_back_at(canon, token_dir, trashed, at, folder->name, Path(*up)))
      return std::unexpected(io_error("Could not record the undo manifest; delete was rolled back."));
    // The record stays: the next start puts the item back or completes it.
    return std::unexpected(io_error(
        "Could not record the undo manifest, nor put the item back; the next start puts it back or keeps it in the "
        "restorable trash."));
  }
  if (!keep_record) drop_record(token_dir);
  return token;
}

FileResult<Json> delete_path(const Path& trash_dir, const GrantStore& grants, const DeleteInput& input,
                             PathLocks& locks) {
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Write, Leaf::KeepLeaf));
  auto root = grant_root(auth.grant->path);
  if (!root) return fail(code::kGrantUnavailable, msg::kGrantUnavailable);
  if (same_path(auth.path, *root)) return fail(code::kRootMutationDenied, msg::kRootNotDeletable);
  auto held = locks.lock({auth.path});
  auto m = metadata_no_symlinks(auth.path);
  if (!m) return fail(code::kNotFound, msg::kPathDoesNotExist);
  if (S_ISDIR(m->mode) && !input.recursive && directory_has_entries(auth.path))
    return fail(code::kDirectoryNotEmpty, msg::kSetRecursive);
  if (holds_read_only_root(grants, auth.path, *m)) return fail(code::kGrantReadOnly, msg::kGrantReadOnly);
  auto token = QOVA_TRY(trash_item(trash_dir, auth.path));
  return delete_result(auth.path, token);
}

FileResult<Json> move_path(const Path& trash_dir, const GrantStore& grants, const MoveInput& input, PathLocks& locks) {
  auto src = QOVA_TRY(authorize(grants, input.source_path, Access::Write, Leaf::KeepLeaf));
  auto dst = QOVA_TRY(authorize(grants, input.destination_path, Access::Write, Leaf::KeepLeaf));
  if (same_path(src.path, src.grant->path)) return fail(code::kRootMutationDenied, msg::kRootNotMovable);
  auto held = locks.lock({src.path, dst.path});
  auto sm = metadata_no_symlinks(src.path);
  if (!sm) return fail(code::kNotFound, msg::kSourceDoesNotExist);
  if (holds_read_only_root(grants, src.path, *sm)) return fail(code::kGrantReadOnly, msg::kGrantReadOnly);

  auto up = parent(dst.path.native());
  struct stat pst;
  if (!up || ::stat(up->c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
    return fail(code::kParentNotFound, msg::kParentNotFound);

  std::optional<std::string> token;
  if (auto dm = metadata_no_symlinks(dst.path)) {
    if (!input.overwrite) return fail(code::kAlreadyExists, msg::kDestinationExists);
    if (same_path(dst.path, dst.grant->path)) return fail(code::kRootMutationDenied, msg::kRootNotDeletable);
    if (holds_read_only_root(grants, dst.path, *dm)) return fail(code::kGrantReadOnly, msg::kGrantReadOnly);
    // The record stays until the move is done: a crash before the rename
    // puts the destination back at the next start.
    auto t = trash_item(trash_dir, dst.path, /*keep_record=*/true);
    if (t)
      token = std::move(*t);
    else if (t.error().code != code::kNotFound)  // gone meanwhile: nothing to replace
      return std::unexpected(t.error());
  }
  crash_point("move-trashed");

  // No copy between volumes: a rename that fails ends the move.
  auto renamed = rename_no_replace(src.path, dst.path);
  if (renamed) {
    if (auto canon = canonical_trash(trash_dir); token && canon) drop_record(join(*canon, *token));
    Json out = Json::object();
    out["destinationPath"] = path_text(dst.path);
    out["sourcePath"] = path_text(src.path);
    out["undoToken"] = token ? Json(*token) : Json(nullptr);
    return out;
  }
  // A source that vanished meanwhile is not found; one moved onto its own
  // path is in the trash now, and its rename simply failed.
  const bool vanished = renamed.error() == ENOENT && !same_path(src.path, dst.path) && !metadata_no_symlinks(src.path);
  FileError error = renamed.error() == EEXIST ? file_error(code::kAlreadyExists, msg::kDestinationExists)
                    : vanished                ? file_error(code::kNotFound, msg::kSourceDoesNotExist)
                                              : io_error("Could not move the item.");
  // The put-back runs under this move's locks, which hold its paths.
  auto plan = token ? plan_undo(trash_dir, grants, *token) : FileResult<UndoPlan>();
  if (token && !(plan && carry_out_undo(*plan))) {
    // The replaced item stays in the trash; its token is the way back.
    error.message.pop_back();
    error.message +=
        "; the item it was to replace is kept in the restorable trash under the undo token " + *token + ".";
  }
  return std::unexpected(std::move(error));
}

FileResult<Json> undo_item(const Path& trash_dir, const GrantStore& grants, std::string_view token, PathLocks& locks) {
  auto plan = QOVA_TRY(plan_undo(trash_dir, grants, token));
  auto held = locks.lock({plan.target, plan.token_dir});
  // Read again under the lock: another undo may have used the token.
  auto again = QOVA_TRY(plan_undo(trash_dir, grants, token));
  if (again.target != plan.target) return fail(code::kUndoNotFound, msg::kUndoNotFound);
  return carry_out_undo(again);
}

void recover_trash(const Path& trash_dir, const GrantStore& grants) {
  auto canon = canonical_trash(trash_dir);
  if (!canon) return;
  if (auto m = metadata_no_symlinks(*canon); m && !S_ISDIR(m->mode)) {
    qova::log::warn(kLog, "the restorable trash is not a folder (a link, say); it is left as it is, and unused");
    return;
  }
  for (const auto& name : names_in(*canon)) {
    const Path dir = join(*canon, name);
    if (name.starts_with(kRetiredPrefix)) {
      remove_tree(dir);
      continue;
    }
    auto uuid = qova::base::Uuid::parse(name);
    if (!uuid || uuid->to_string() != name) continue;
    remove_record_leftovers(dir);
    if (!directory_has_entries(dir)) {
      remove_in(*canon, name, AT_REMOVEDIR);
      continue;
    }
    auto text = read_manifest(join(dir, kOpRecordName));
    if (!text) continue;  // complete, or not one of ours
    auto r = decode_record(*text);
    if (!r || r->token != name) continue;
    auto place = trashed_place(r->trashed_path, {dir}, dir);
    if (!place) continue;
    if (r->op == "undo") {
      // An item no longer in the folder was renamed back: the undo is done.
      // Otherwise it is rolled back, and the token works as before.
      if (exists_no_follow(*place))
        drop_record(dir);
      else
        retire(*canon, dir);
      continue;
    }
    const auto staged = file_name(r->staged_path);
    if (r->op != "trash" || !staged || !staged->starts_with(kStagePrefix) ||
        parent(r->staged_path) != parent(r->original_path))
      continue;
    recover_trashing(grants, *canon, dir, *r, *place);
  }
}

}  // namespace qova_desktop_app_lib::files
