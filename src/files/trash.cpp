#include "src/files/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/base/fd.h"
#include "platform/base/json.h"
#include "platform/base/time.h"
#include "platform/base/utf8.h"
#include "platform/base/uuid.h"
#include "src/files/authorize.h"
#include "src/files/relocate.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

// An undo record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

std::uint64_t now_millis() {
  auto t = qova::base::now();
  if (t.seconds < 0) return 0;
  return static_cast<std::uint64_t>(t.seconds) * 1000u + t.nanos / 1'000'000u;
}

bool same_path(const Path& a, const Path& b) { return components(a.native()) == components(b.native()); }

bool plain_component(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('\0') == std::string_view::npos;
}

// The trash folder in canonical form, so that recorded paths hold no link.
std::optional<Path> canonical_trash(const Path& trash_dir) { return real_path(trash_dir); }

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
  auto fd = open_no_symlinks(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return false;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> stream(::fdopendir(fd->get()));
  if (!stream) return false;
  fd->release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) return errno != 0;
    std::string_view n(e->d_name);
    if (n != "." && n != "..") return true;
  }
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

FileResult<std::string> trash_item(const Path& trash_dir, const Path& path) {
  std::string token = qova::base::Uuid::v4().to_string();
  std::error_code ec;
  std::filesystem::create_directories(join(trash_dir, token), ec);
  auto canon = canonical_trash(trash_dir);
  if (ec || !canon) return std::unexpected(io_error("Could not prepare the restorable trash."));
  Path token_dir = join(*canon, token);

  auto name = file_name(path.native());
  auto up = parent(path.native());
  if (!name || !up) return fail(code::kInvalidPath, msg::kItemNoParent);
  Path trashed = join(token_dir, *name);
  if (*name == kManifestName) {
    Path holder = join(token_dir, kTrashItemFolder);
    if (::mkdir(holder.c_str(), 0777) != 0) return std::unexpected(io_error("Could not prepare the restorable trash."));
    trashed = join(holder, *name);
  }

  Path staged = join(Path(*up), ".qova-trash-" + qova::base::Uuid::v4().to_string() + ".tmp");
  if (!rename_no_replace(path, staged))
    return std::unexpected(io_error("Could not stage the item for restorable trash; nothing was deleted."));
  if (!relocate_restorably(staged, trashed)) {
    (void)rename_no_replace(staged, path);
    remove_tree(token_dir);
    return std::unexpected(io_error("Could not move the item to restorable trash; the operation was rolled back."));
  }

  if (!qova::base::is_valid_utf8(path.native()) || !qova::base::is_valid_utf8(trashed.native())) {
    // The record could not give the path back: put the item back.
    (void)relocate_restorably(trashed, path);
    remove_tree(token_dir);
    return std::unexpected(io_error("Could not record the undo manifest."));
  }
  TrashManifest m{1, token, path.native(), trashed.native(), now_millis()};
  if (!write_manifest(token_dir, encode_manifest(m))) {
    (void)relocate_restorably(trashed, path);
    return std::unexpected(io_error("Could not record the undo manifest; delete was rolled back."));
  }
  return token;
}

FileResult<Json> delete_path(const Path& trash_dir, const GrantStore& grants, const DeleteInput& input) {
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Write, Leaf::KeepLeaf));
  auto root = grant_root(auth.grant->path);
  if (!root) return fail(code::kGrantUnavailable, msg::kGrantUnavailable);
  if (same_path(auth.path, *root)) return fail(code::kRootMutationDenied, msg::kRootNotDeletable);
  auto m = metadata_no_symlinks(auth.path);
  if (!m) return fail(code::kNotFound, msg::kPathDoesNotExist);
  if (S_ISDIR(m->mode) && !input.recursive && directory_has_entries(auth.path))
    return fail(code::kDirectoryNotEmpty, msg::kSetRecursive);
  if (holds_read_only_root(grants, auth.path, *m)) return fail(code::kGrantReadOnly, msg::kGrantReadOnly);
  auto token = QOVA_TRY(trash_item(trash_dir, auth.path));
  return delete_result(auth.path, token);
}

FileResult<Json> move_path(const Path& trash_dir, const GrantStore& grants, const MoveInput& input) {
  auto src = QOVA_TRY(authorize(grants, input.source_path, Access::Write, Leaf::KeepLeaf));
  auto dst = QOVA_TRY(authorize(grants, input.destination_path, Access::Write, Leaf::KeepLeaf));
  if (same_path(src.path, src.grant->path)) return fail(code::kRootMutationDenied, msg::kRootNotMovable);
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
    auto t = QOVA_TRY(trash_item(trash_dir, dst.path));
    token = std::move(t);
  }

  // No copy between volumes: a rename that fails ends the move.
  auto renamed = rename_no_replace(src.path, dst.path);
  if (!renamed) {
    if (token) (void)undo_item(trash_dir, grants, *token);
    if (renamed.error() == EEXIST) return fail(code::kAlreadyExists, msg::kDestinationExists);
    return std::unexpected(io_error("Could not move the item."));
  }
  Json out = Json::object();
  out["destinationPath"] = path_text(dst.path);
  out["sourcePath"] = path_text(src.path);
  out["undoToken"] = token ? Json(*token) : Json(nullptr);
  return out;
}

FileResult<Json> undo_item(const Path& trash_dir, const GrantStore& grants, std::string_view token) {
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
  if (metadata_no_symlinks(auth.path)) return fail(code::kAlreadyExists, msg::kOriginalOccupied);
  auto moved = relocate_restorably(*place, auth.path);
  if (!moved) {
    if (moved.error() == EEXIST) return fail(code::kAlreadyExists, msg::kOriginalOccupied);
    return std::unexpected(io_error("Could not restore the item."));
  }
  remove_tree(token_dir);
  Json out = Json::object();
  out["restoredTo"] = path_text(auth.path);
  return out;
}

}  // namespace qova_desktop_app_lib::files
