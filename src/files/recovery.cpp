#include "src/files/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"
#include "platform/base/folder_at.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "src/files/authorize.h"
#include "src/files/exports.h"
#include "src/files/relocate.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::files";
// The record is a list of paths; a larger file is not one of ours.
constexpr std::size_t kMaxRecordBytes = 1u << 24;

std::atomic<CrashHandler> g_crash_handler{nullptr};

bool has_temp_name(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    if (qova::base::Uuid::parse(name.substr(prefix.size(), name.size() - prefix.size() - 4))) return true;
  }
  return false;
}

// The live temporaries (a path may be listed more than once) and the file
// that lists them.
std::mutex g_record_mutex;
Path g_record_file;                 // guarded by g_record_mutex; empty: not recording
std::multiset<std::string> g_live;  // guarded by g_record_mutex

// Brings the record file up to date with `g_live`: the paths NUL-separated
// (names may hold line breaks), and no file at all when none is live.
// Called with g_record_mutex held.
void save_live() {
  if (g_record_file.empty()) return;
  std::string text;
  for (const auto& t : g_live) text.append(t).push_back('\0');
  if (text.empty()) {
    ::unlink(g_record_file.c_str());
  } else if (auto w = qova::base::write_file_atomic(g_record_file, text); !w) {
    qova::log::warn(kLog, "the record of file temporaries was not saved: {}", w.error().message);
  }
}

// One entry of the record: "at <device> <inode> - - <path>" for a name
// about to be made in the folder of that identity, "at <device> <inode>
// <device> <inode> <path>" once it is, and "<device> <inode> <path>" (the
// object's alone) as an older run wrote it.
struct Entry {
  std::optional<Identity> folder;
  std::optional<Identity> made;
  std::string path;
};

std::optional<Entry> parse_entry(std::string_view rest) {
  auto number = [&rest](auto& out) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + blank, out);
    if (ec != std::errc() || end != rest.data() + blank) return false;
    rest.remove_prefix(blank + 1);
    return true;
  };
  auto identity = [&](std::optional<Identity>& out) {
    Identity id;
    if (!number(id.device) || !number(id.inode)) return false;
    out = id;
    return true;
  };
  Entry e;
  if (rest.starts_with("at ")) {
    rest.remove_prefix(3);
    if (!identity(e.folder)) return std::nullopt;
    if (rest.starts_with("- - "))
      rest.remove_prefix(4);
    else if (!identity(e.made))
      return std::nullopt;
  } else if (!identity(e.made)) {
    return std::nullopt;  // an older run's entry, the path alone
  }
  e.path = std::string(rest);
  return e;
}

// Removes the temporary `entry` names when it is one of our kinds and still
// what was made there; one in the user's folders only where a current grant
// lets them be written, an export's (beside the destination the user picked
// in the save dialog) only as the regular file it was. The folder is opened
// without following any link and must be the one recorded; the name is
// examined and removed through it, so that a folder swapped for a link
// meanwhile leads nowhere. True when it was removed.
bool remove_recorded(const Entry& e, const GrantStore& grants) {
  auto name = file_name(e.path);
  auto up = parent(e.path);
  if (!e.path.starts_with('/') || !name || !up) return false;
  const bool save = has_temp_name(*name, {kSaveTempPrefix});
  const bool tree = has_temp_name(*name, {kRelocateTempPrefix});
  if (!save && !tree && !has_temp_name(*name, {kWriteTempPrefix})) return false;
  if (!save && !writable_here(grants, Path(e.path))) return false;
  auto dir = open_no_symlinks(Path(*up), O_PATH | O_DIRECTORY);
  if (!dir) return false;
  struct stat st;
  if (e.folder && (::fstat(dir->get(), &st) != 0 || Identity{st.st_dev, st.st_ino} != *e.folder)) return false;
  if (::fstatat(dir->get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool folder = S_ISDIR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(tree && folder)) return false;
  // Made but not yet noted: the file is still empty, the folder too (its
  // entries are copied only after it is noted).
  if (e.made ? Identity{st.st_dev, st.st_ino} != *e.made : !folder && st.st_size != 0) return false;
  crash_point("temp-checked");
  if (!e.made || !folder) return ::unlinkat(dir->get(), name->c_str(), folder ? AT_REMOVEDIR : 0) == 0;
  return qova::base::remove_tree_at(dir->get(), *name).has_value();
}

}  // namespace

bool writable_here(const GrantStore& grants, const Path& path) {
  auto a = authorize(grants, path.native(), Access::Write, Leaf::KeepLeaf);
  return a && components(a->path.native()) == components(path.native());
}

void set_crash_handler(CrashHandler handler) { g_crash_handler.store(handler); }

void crash_point(std::string_view step) {
  if (auto h = g_crash_handler.load(std::memory_order_relaxed)) h(step);
}

std::string temp_name(std::string_view prefix) {
  return std::string(prefix) + qova::base::Uuid::v4().to_string() + ".tmp";
}

void start_file_temp_record(const Path& file, const GrantStore& grants) {
  std::lock_guard lock(g_record_mutex);
  if (auto text = qova::base::read_file(file, kMaxRecordBytes)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string_view one = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto entry = parse_entry(one);
      if (entry && !remove_recorded(*entry, grants))
        qova::log::info(kLog, "a recorded temporary is gone or no longer ours; left");
    }
  }
  g_record_file = file;
  g_live.clear();
  save_live();
}

namespace {

// The folder's path as the system knows it now (the caller may have reached
// it through a link, or it may have been renamed since), else `hint`.
Path folder_path(int dirfd, const Path& hint) {
  std::array<char, 4096> buf;
  const std::string proc = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size() || buf[0] != '/') return hint;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  return path.ends_with(" (deleted)") ? hint : Path(std::move(path));
}

}  // namespace

RecordedTemp::RecordedTemp(int dirfd, const Path& folder, std::string name)
    : path_(join(folder_path(dirfd, folder), name).native()) {
  struct stat st {};
  // A folder that cannot be examined is noted as no folder's (device and
  // inode 0), which the next start never matches.
  if (::fstat(dirfd, &st) != 0) st = {};
  prefix_ = fmt::format("at {} {} ", st.st_dev, st.st_ino);
  entry_ = prefix_ + "- - " + path_;
  std::lock_guard lock(g_record_mutex);
  g_live.insert(entry_);
  save_live();
}

void RecordedTemp::made(dev_t device, ino_t inode) {
  replace(fmt::format("{}{} {} {}", prefix_, device, inode, path_));
}

void RecordedTemp::replace(std::string entry) {
  std::lock_guard lock(g_record_mutex);
  if (auto it = g_live.find(entry_); it != g_live.end()) g_live.erase(it);
  entry_ = std::move(entry);
  g_live.insert(entry_);
  save_live();
}

RecordedTemp::~RecordedTemp() {
  std::lock_guard lock(g_record_mutex);
  if (auto it = g_live.find(entry_); it != g_live.end()) g_live.erase(it);
  save_live();
}

}  // namespace qova_desktop_app_lib::files
