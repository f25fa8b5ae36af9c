// The file-system plugin's page commands, confined to the "fs" scope of the
// calling window. Paths are checked after canonicalisation (capabilities.h)
// and the operation then runs on the canonical path, so what was checked is
// what is touched. Operations on a name itself (remove, rename) act on the
// canonical parent plus the last component, so removing a link removes the
// link, not its target; both forms must be in scope. Work runs on the
// blocking pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/fd.h"
#include "platform/base/folder_at.h"
#include "platform/base/utf8.h"
#include "platform/net/url.h"
#include "platform/shell/capabilities.h"
#include "platform/shell/plugin_rows.h"
#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/fs_hooks.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/plugins/resources.h"

namespace qova::shell::plugins {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

// 512 MiB, that is 536870912 bytes. read_whole applies it to a file and read_open to "len"; the
// message in read_open spells the number out, so the two have to change together.
constexpr std::uint64_t kMaxRead = 512ull << 20;  // one call's answer

using base::errno_text;

// A step on a path that failed: "Could not <step> <path>: <reason>.", the
// step in words.
namespace step {
// These phrases go into the sentence of could_not as they stand: kReadStatus with the path "/a"
// and the reason "x" gives "Could not read the status of /a: x."
constexpr std::string_view kRead = "read";
constexpr std::string_view kReadStatus = "read the status of";
constexpr std::string_view kReadFolder = "read the folder";
constexpr std::string_view kWrite = "write";
constexpr std::string_view kCreateFolder = "create the folder";
constexpr std::string_view kRemove = "remove";
constexpr std::string_view kRename = "rename";
constexpr std::string_view kOpen = "open";
}  // namespace step

// The sentence's full stop is added here, so a reason must come without one. The plain
// std::unexpected lets functions with different Result types return it directly.
std::unexpected<base::Error> could_not(std::string_view step, const std::string& path, const std::string& reason) {
  return fail(fmt::format("Could not {} {}: {}.", step, path, reason));
}
// `e` is an errno value that the caller has to take right after the failing call, since a later
// close or allocation may overwrite errno.
std::unexpected<base::Error> os_fail(std::string_view step, const std::string& path, int e) {
  return could_not(step, path, errno_text(e));
}

// Atomic because a test may set it on one thread while remove_path loads it on the blocking pool.
std::atomic<FsStepHook> g_remove_checked_hook{nullptr};

// Commands hold this through a shared_ptr, so the descriptor stays open until the last holder lets
// go, even if its rid is dropped in the middle of a read.
struct OpenFile {
  int fd = -1;
  // Reading, writing and seeking all move the descriptor's one file position, so each of them
  // holds this lock around its system call.
  std::mutex mu;
  ~OpenFile() {
    // A failed open in open_file leaves -1 here, and then there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// A path argument checked against the caller's scope; the canonical form.
Result<std::string> scoped(const PluginCall& call, const std::string& path) {
  // Both failures give the same refusal, so the page cannot tell a path that does not resolve from
  // one outside its scope.
  if (!call.path_in_scope("fs", path)) return fail(acl_refusal(call));
  auto canon = canonical_path(path);
  if (!canon) return fail(acl_refusal(call));
  return *canon;
}

// For operations on the name itself: canonical parent + last component.
Result<std::string> scoped_name(const PluginCall& call, const std::string& path) {
  // The whole path is checked first, with a final link resolved: a link that leads out of the
  // scope is refused, although only its name would be touched.
  auto full = scoped(call, path);
  if (!full) return full;
  fs::path p(path);
  while (!p.empty() && p.filename().empty()) p = p.parent_path();  // "a/b/" -> "a/b"
  auto name = p.filename().string();
  // These do not name an entry of a folder. A bare "notes.txt" has no parent part and is refused
  // as well.
  if (name.empty() || name == "." || name == ".." || p.parent_path().empty()) return fail(acl_refusal(call));
  auto parent = canonical_path(p.parent_path().string());
  if (!parent) return fail(acl_refusal(call));
  // The root already ends in its slash: "/" and "tmp" give "/tmp", while "/home" and "a" give
  // "/home/a".
  std::string joined = *parent == "/" ? "/" + name : *parent + "/" + name;
  // The second check is needed for a link that lies outside the scope but points into it: its
  // target passed the first check, the place of the link itself does not pass this one.
  if (!call.path_in_scope("fs", joined)) return fail(acl_refusal(call));
  return joined;
}

// Whether the path was a link has to be passed in, because a status that followed the link
// describes only the target.
Json file_info(const struct stat& st, bool is_link) {
  // Whole milliseconds since 1970: 12 s and 345678901 ns give 12000 + 345 = 12345.
  auto ms = [](const struct timespec& t) -> Json {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
  };
  Json j = Json::object();
  j["isFile"] = S_ISREG(st.st_mode) != 0;
  j["isDirectory"] = S_ISDIR(st.st_mode) != 0;
  j["isSymlink"] = is_link;
  j["size"] = static_cast<std::uint64_t>(st.st_size);
  j["mtime"] = ms(st.st_mtim);
  j["atime"] = ms(st.st_atim);
  // struct stat carries no creation time, so the key is present but null.
  j["birthtime"] = nullptr;
  // True when nobody has a write bit: 0444 gives true, 0644 gives false. It reads the mode bits
  // only and does not tell whether this process could write.
  j["readonly"] = (st.st_mode & 0222) == 0;
  // The full st_mode with the file type bits: a regular file with 0644 gives 0100644, which is
  // 33188 in the JSON.
  j["mode"] = static_cast<std::uint32_t>(st.st_mode);
  j["dev"] = static_cast<std::uint64_t>(st.st_dev);
  j["ino"] = static_cast<std::uint64_t>(st.st_ino);
  j["nlink"] = static_cast<std::uint64_t>(st.st_nlink);
  j["uid"] = static_cast<std::uint32_t>(st.st_uid);
  j["gid"] = static_cast<std::uint32_t>(st.st_gid);
  return j;
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t n, const std::string& path) {
  // Relies on errno still holding the cause when base::write_all returns false, so nothing may
  // come between the two.
  if (!base::write_all(fd, data, n)) return os_fail(step::kWrite, path, errno);
  return {};
}

// The bytes of a write: a raw body, or "data" as an array of numbers or a
// text (write_text_file); `args` are the call's with its headers.
Result<std::vector<std::uint8_t>> data_of(const PluginCall& call, const Json& args) {
  // A raw body wins over any "data" among the arguments.
  if (call.raw) return call.raw->body;
  auto it = args.find("data");
  if (it == args.end() || it->is_null())
    return std::unexpected(call.invalid_arg("data", "command missing required key data"));
  if (it->is_string()) {
    // The text's bytes are taken as they are, without a terminator: "é" in UTF-8 gives the two
    // bytes 0xC3 0xA9.
    auto s = it->get<std::string>();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  if (!it->is_array()) return std::unexpected(call.invalid_arg("data", "invalid type: expected bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (const auto& b : *it) {
    if (!b.is_number_unsigned() && !b.is_number_integer())
      return std::unexpected(call.invalid_arg("data", "invalid type: expected bytes"));
    // An unsigned number too large for int64 turns negative here, so the range check still catches
    // it: 18446744073709551615 becomes -1.
    auto v = b.get<std::int64_t>();
    if (v < 0 || v > 255) return std::unexpected(call.invalid_arg("data", "a byte is outside 0 to 255"));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Raw-body calls carry their other arguments in headers: "path" (percent-
// encoded) and "options" (JSON), "rid" for write.
Json args_with_headers(const PluginCall& call) {
  // Works on a copy, so the call keeps its own arguments. Arguments that are not an object count
  // as none, and a header replaces an argument of the same name.
  Json args = call.args.is_object() ? call.args : Json::object();
  if (!call.raw) return args;
  for (const auto& [name, value] : call.raw->headers) {
    // HTTP header names are case-insensitive, so "Path" and "path" have to mean the same.
    const std::string lower = base::ascii_lower(name);
    if (lower == "path") {
      // "%2Ftmp%2Fa%20b" becomes "/tmp/a b".
      args["path"] = net::percent_decode(value);
    } else if (lower == "options") {
      // The `false` turns parse exceptions off; malformed JSON comes back as discarded and
      // "options" stays as it was.
      auto parsed = Json::parse(value, nullptr, false);
      if (!parsed.is_discarded()) args["options"] = parsed;
    } else if (lower == "rid") {
      // stoll throws on text that does not start with a number and on one too large; "rid" is then
      // left as it was, for file_of to judge.
      try {
        args["rid"] = std::stoll(value);
      } catch (...) {
      }
    }
  }
  return args;
}

// Expects a canonical path, which does not end in a link. O_NOFOLLOW therefore makes the open fail
// if a link has taken the file's place since the check.
Result<std::vector<std::uint8_t>> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_fail(step::kRead, path, errno);
  std::vector<std::uint8_t> out;
  const bool whole = base::read_to_end(fd, out, kMaxRead);
  // Kept before the close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (whole) return out;
  if (e == EFBIG) return fail(fmt::format("The file {} is too large to read at once.", path));
  return os_fail(step::kRead, path, e);
}

// A switch that is absent or not a boolean takes its default. With default_write false, no options
// give O_RDONLY, and {"append": true} gives O_RDWR with O_APPEND, because "read" stays on unless
// it is turned off.
int open_flags(const Json& options, bool default_write) {
  auto get = [&](const char* k, bool d) {
    auto it = options.find(k);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : d;
  };
  bool read = get("read", !default_write);
  bool append = get("append", false);
  // Appending implies writing, even beside "write": false.
  bool write = get("write", default_write) || append;
  bool truncate = get("truncate", false);
  bool create = get("create", default_write);
  bool create_new = get("createNew", false);
  int flags = O_CLOEXEC | O_NOFOLLOW;
  flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  if (append) flags |= O_APPEND;
  // Dropped without write access, since POSIX leaves O_TRUNC together with O_RDONLY undefined.
  if (truncate && write) flags |= O_TRUNC;
  // "createNew" wins over "create": with O_EXCL the open fails with EEXIST if the name is already
  // there.
  if (create_new)
    flags |= O_CREAT | O_EXCL;
  else if (create)
    flags |= O_CREAT;
  return flags;
}

// A value of the wrong type is treated like a missing one, not reported as an error.
bool opt_bool(const Json& options, const char* key, bool fallback) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// JSON has no octal, so 0644 arrives as 420. The mask drops file type bits, which lets the "mode"
// that file_info reports be passed back: 33188 gives 0644. The process umask still applies when
// open or mkdir uses the result.
mode_t mode_of(const Json& options, mode_t fallback) {
  auto it = options.find("mode");
  if (it != options.end() && it->is_number_unsigned()) return static_cast<mode_t>(it->get<std::uint32_t>() & 07777);
  return fallback;
}

// An fs command answers a JSON value, or bytes (read_file, read).
using Reply = Reply;

Result<Reply> stat_path(PluginCall& call, Resources&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  auto p = QOVA_TRY(scoped(call, path));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return os_fail(step::kReadStatus, path, errno);
  struct stat lst {};
  // Asked of the path as given, because links are already resolved in the canonical one. If lstat
  // fails, the answer is "not a link".
  bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return file_info(st, link);
}

Result<Reply> read_dir(PluginCall& call, Resources&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  auto p = QOVA_TRY(scoped(call, path));
  auto dir = base::open_folder_at(AT_FDCWD, p);
  if (!dir) return os_fail(step::kReadFolder, path, dir.error());
  Json out = Json::array();
  // Links are not followed: a link to a folder has isSymlink true and isDirectory false. An entry
  // that vanishes before its status is read is still listed, with all three false.
  auto listed = base::each_name_at(dir->get(), [&](std::string_view name) {
    struct stat lst {};
    const bool have = ::fstatat(dir->get(), std::string(name).c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0;
    // File names are plain bytes but JSON text must be valid UTF-8, so a name that is not comes
    // out altered and no longer matches the entry on disk.
    out.push_back(Json{{"name", base::to_valid_utf8(name)},
                       {"isDirectory", have && S_ISDIR(lst.st_mode)},
                       {"isFile", have && S_ISREG(lst.st_mode)},
                       {"isSymlink", have && S_ISLNK(lst.st_mode)}});
    return true;
  });
  if (!listed) return os_fail(step::kReadFolder, path, listed.error());
  return out;
}

Result<Reply> read_file(PluginCall& call, Resources&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  auto p = QOVA_TRY(scoped(call, path));
  auto bytes = QOVA_TRY(read_whole(p));
  return Reply(std::move(bytes));
}

Result<Reply> read_text_file(PluginCall& call, Resources&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  auto p = QOVA_TRY(scoped(call, path));
  auto bytes = QOVA_TRY(read_whole(p));
  // Bytes that are not valid UTF-8 come out altered; read_file returns the contents unchanged.
  return Json(base::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// write_file and write_text_file.
Result<Reply> write_file(PluginCall& call, Resources&) {
  Json args = args_with_headers(call);
  // The same call with the merged arguments, so that arg and opt_arg also find what came in
  // headers. It carries no raw body, which is why data_of is still given `call`.
  PluginCall view{call.app, call.plugin, call.command, call.label, args, std::nullopt, Responder()};
  auto path = QOVA_TRY(view.arg<std::string>("path"));
  Json options = QOVA_TRY(view.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  // Fetched before the open, because O_TRUNC would already have emptied an existing file by the
  // time bad data was noticed.
  auto data = QOVA_TRY(data_of(call, view.args));
  auto p = QOVA_TRY(scoped(call, path));
  bool append = opt_bool(options, "append", false);
  bool create = opt_bool(options, "create", true);
  bool create_new = opt_bool(options, "createNew", false);
  int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  if (create_new)
    flags |= O_CREAT | O_EXCL;
  else if (create)
    flags |= O_CREAT;
  // The mode matters only when this open creates the file; an existing one keeps its own.
  int fd = ::open(p.c_str(), flags, mode_of(options, 0644));
  if (fd < 0) return os_fail(step::kWrite, path, errno);
  // The result is held back until the descriptor is closed; QOVA_TRY on this line would return
  // early and leak it.
  auto w = write_all(fd, data.data(), data.size(), path);
  ::close(fd);
  QOVA_TRY(w);
  return Json(nullptr);
}

Result<Reply> make_dir(PluginCall& call, Resources&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  auto p = QOVA_TRY(scoped(call, path));
  bool recursive = opt_bool(options, "recursive", false);
  mode_t mode = mode_of(options, 0755);
  // The two ways differ on a folder that already exists: create_directories accepts it, mkdir
  // fails with EEXIST.
  if (recursive) {
    // Missing parents are created too, the application's cache folder
    // above the recordings folder among them.
    std::error_code ec;
    // The error_code form reports a failure through `ec` instead of throwing.
    fs::create_directories(p, ec);
    if (ec) return could_not(step::kCreateFolder, path, ec.message());
    ::chmod(p.c_str(), mode);
  } else if (::mkdir(p.c_str(), mode) != 0) {
    return os_fail(step::kCreateFolder, path, errno);
  }
  return Json(nullptr);
}

// The folder that holds the canonical `p`, opened without following any
// link on the way and checked to be the folder `seen` that the scope check
// saw there: a folder swapped (for a link, or another folder) after the
// check is refused, never acted in.
Result<base::UniqueFd> checked_parent(const std::string& p, const struct stat& seen, const std::string& path) {
  const fs::path at(p);
  // An O_PATH descriptor is enough for fstat and as the base of the *at calls, and it needs no
  // read permission on the folder.
  auto parent = base::open_folder_no_links(at.parent_path().string(), O_PATH);
  if (!parent) return os_fail(step::kRemove, path, parent.error());
  struct stat now {};
  if (::fstat(parent->get(), &now) != 0) return os_fail(step::kRemove, path, errno);
  // Device and inode number together identify a folder, whatever path leads to it.
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)
    return could_not(step::kRemove, path, "its folder was replaced while the path was checked");
  return std::move(*parent);
}

// The order matters: check the scope, note which folder holds the name, run the hook, open that
// folder again and compare, and only then act on the name relative to its descriptor.
Result<Reply> remove_path(PluginCall& call, Resources&) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  auto p = QOVA_TRY(scoped_name(call, path));
  // The folder the checked path is in, as the check found it.
  struct stat seen {};
  if (::stat(fs::path(p).parent_path().c_str(), &seen) != 0) return os_fail(step::kRemove, path, errno);
  if (auto hook = g_remove_checked_hook.load()) hook(p);
  // Everything from here on goes through that folder, never by path.
  auto parent = QOVA_TRY(checked_parent(p, seen, path));
  const std::string name = fs::path(p).filename().string();
  struct stat st {};
  // The status is that of the name itself, so a link to a folder does not count as a folder and is
  // simply unlinked.
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(step::kRemove, path, errno);
  // Without "recursive" a folder goes to unlinkat with AT_REMOVEDIR, which fails unless it is
  // empty. On anything but a folder "recursive" has no effect.
  if (S_ISDIR(st.st_mode) && opt_bool(options, "recursive", false)) {
    // Never following a link inside.
    if (auto removed = base::remove_tree_at(parent.get(), name); !removed)
      return os_fail(step::kRemove, path, removed.error());
  } else if (::unlinkat(parent.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return os_fail(step::kRemove, path, errno);
  }
  return Json(nullptr);
}

// Both names are checked before anything moves. They are resolved only up to their last component
// because rename(2) acts on a link itself, not on its target.
Result<Reply> rename_path(PluginCall& call, Resources&) {
  auto from = QOVA_TRY(call.arg<std::string>("oldPath"));
  auto to = QOVA_TRY(call.arg<std::string>("newPath"));
  auto f = QOVA_TRY(scoped_name(call, from));
  auto t = QOVA_TRY(scoped_name(call, to));
  // An existing file at the new name is replaced in one step; a move to another file system fails
  // with EXDEV.
  if (::rename(f.c_str(), t.c_str()) != 0) return os_fail(step::kRename, from, errno);
  return Json(nullptr);
}

Result<Reply> open_file(PluginCall& call, Resources& res) {
  auto path = QOVA_TRY(call.arg<std::string>("path"));
  Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  auto p = QOVA_TRY(scoped(call, path));
  // The owner exists before the descriptor does, so the file is closed on each way out that does
  // not hand it to the table.
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(p.c_str(), open_flags(options, false), mode_of(options, 0644));
  if (file->fd < 0) return os_fail(step::kOpen, path, errno);
  return Json(res.add(call.label, file));
}

// The open file named by "rid", if the calling window opened it.
Result<std::shared_ptr<OpenFile>> file_of(const PluginCall& call, Resources& res) {
  auto rid = QOVA_TRY(call.arg<std::int64_t>("rid"));
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615. The label
  // limits the lookup to handles of the calling window.
  auto f = rid > 0 ? res.get<OpenFile>(static_cast<std::uint64_t>(rid), call.label) : nullptr;
  if (!f) return fail("The file handle is invalid or was closed.");
  return f;
}

Result<Reply> read_open(PluginCall& call, Resources& res) {
  auto f = QOVA_TRY(file_of(call, res));
  auto len = QOVA_TRY(call.arg<std::int64_t>("len"));
  // Checked before the buffer is allocated, so a page cannot ask for more than kMaxRead at once.
  if (len < 0 || static_cast<std::uint64_t>(len) > kMaxRead)
    return std::unexpected(call.invalid_arg("len", "the length is outside 0 to 536870912"));
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
  std::lock_guard g(f->mu);
  const ssize_t n = base::read_some(f->fd, buf.data(), buf.size());
  if (n < 0) return fail(fmt::format("Could not read the file: {}.", errno_text(errno)));
  // A read may return fewer bytes than asked for; the answer holds just those.
  buf.resize(static_cast<std::size_t>(n));
  return Reply(std::move(buf));
}

Result<Reply> write_open(PluginCall& call, Resources& res) {
  Json args = args_with_headers(call);
  PluginCall view{call.app, call.plugin, call.command, call.label, args, std::nullopt, Responder()};
  // Looks in `view`, since with a raw body "rid" comes from a header.
  auto f = QOVA_TRY(file_of(view, res));
  auto data = QOVA_TRY(data_of(call, view.args));
  std::lock_guard g(f->mu);
  // "the file" takes the place of the path, which is not kept with the handle: "Could not write
  // the file: ...".
  QOVA_TRY(write_all(f->fd, data.data(), data.size(), "the file"));
  return Json(data.size());
}

Result<Reply> seek_open(PluginCall& call, Resources& res) {
  auto f = QOVA_TRY(file_of(call, res));
  auto offset = QOVA_TRY(call.arg<std::int64_t>("offset"));
  auto whence = QOVA_TRY(call.arg<std::int64_t>("whence"));
  if (whence < 0 || whence > 2)
    return std::unexpected(call.invalid_arg("whence", "expected 0 (start), 1 (current) or 2 (end)"));
  std::lock_guard g(f->mu);
  // Offset -10 with whence 2 in a file of 100 bytes moves to 90; the answer is the new position
  // from the start.
  off_t pos = ::lseek(f->fd, static_cast<off_t>(offset), whence == 0 ? SEEK_SET : (whence == 1 ? SEEK_CUR : SEEK_END));
  if (pos < 0) return fail(fmt::format("Could not seek in the file: {}.", errno_text(errno)));
  return Json(static_cast<std::uint64_t>(pos));
}

Result<Reply> stat_open(PluginCall& call, Resources& res) {
  auto f = QOVA_TRY(file_of(call, res));
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return fail(fmt::format("Could not read the file's status: {}.", errno_text(errno)));
  // Never a link: open_flags sets O_NOFOLLOW, so a handle cannot come from opening one.
  return file_info(st, false);
}

// Links each command name to its function. Both write commands share write_file, as data_of
// accepts text and bytes alike.
constexpr PluginRow<Resources> kRows[] = {
    {.name = "stat", .lane = Lane::Blocking, .body = stat_path},
    {.name = "read_dir", .lane = Lane::Blocking, .body = read_dir},
    {.name = "read_file", .lane = Lane::Blocking, .body = read_file},
    {.name = "read_text_file", .lane = Lane::Blocking, .body = read_text_file},
    {.name = "write_file", .lane = Lane::Blocking, .body = write_file},
    {.name = "write_text_file", .lane = Lane::Blocking, .body = write_file},
    {.name = "mkdir", .lane = Lane::Blocking, .body = make_dir},
    {.name = "remove", .lane = Lane::Blocking, .body = remove_path},
    {.name = "rename", .lane = Lane::Blocking, .body = rename_path},
    {.name = "open", .lane = Lane::Blocking, .body = open_file},
    {.name = "read", .lane = Lane::Blocking, .body = read_open},
    {.name = "write", .lane = Lane::Blocking, .body = write_open},
    {.name = "seek", .lane = Lane::Blocking, .body = seek_open},
    {.name = "fstat", .lane = Lane::Blocking, .body = stat_open},
};

}  // namespace

// Passing nullptr turns the hook off again.
void set_fs_remove_checked_hook(FsStepHook hook) { g_remove_checked_hook.store(hook); }

// The shared_ptr is built with the aliasing constructor from an empty owner, so it points at the
// table without owning it and dropping it deletes nothing.
void install_fs_plugin(App& app) {
  // The table outlives every command: the app manages it.
  std::shared_ptr<Resources> res(std::shared_ptr<Resources>(), &install_resources(app));
  register_rows(app, "fs", std::move(res), kRows);
}

}  // namespace qova::shell::plugins
