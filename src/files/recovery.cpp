#include "src/files/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "src/files/authorize.h"
#include "src/files/exports.h"
#include "src/files/relocate.h"

namespace qova_desktop_app_lib::files {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::files";
// The record is a list of paths; a larger file is not one of ours.
constexpr std::size_t kMaxRecordBytes = 1u << 24;

std::atomic<CrashHandler> crash_handler{nullptr};

bool has_temp_name(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    if (qova::base::Uuid::parse(name.substr(prefix.size(), name.size() - prefix.size() - 4))) return true;
  }
  return false;
}

// The live temporaries (a path may be listed more than once) and the file
// that lists them.
std::mutex record_mutex;
Path record_file;                 // guarded by record_mutex; empty: not recording
std::multiset<std::string> live;  // guarded by record_mutex

// Brings the record file up to date with `live`: the paths NUL-separated
// (names may hold line breaks), and no file at all when none is live.
// Called with record_mutex held.
void save_live() {
  if (record_file.empty()) return;
  std::string text;
  for (const auto& t : live) text.append(t).push_back('\0');
  if (text.empty()) {
    ::unlink(record_file.c_str());
  } else if (auto w = qova::base::write_file_atomic(record_file, text); !w) {
    qova::log::warn(kLog, "the record of file temporaries was not saved: {}", w.error().message);
  }
}

// One entry of the record: "<device> <inode> <path>". The temporary goes
// only when its name is of our kinds and it still is what was made there;
// one in the user's folders only where a current grant lets them be
// written, an export's (beside the destination the user picked in the save
// dialog) only as the regular file it was. An older run's entry (the path
// alone) names no object and is left.
void remove_recorded(std::string_view entry, const GrantStore& grants) {
  const auto first = entry.find(' ');
  const auto second = first == std::string_view::npos ? first : entry.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  Identity id;
  const auto* begin = entry.data();
  if (std::from_chars(begin, begin + first, id.device).ec != std::errc() ||
      std::from_chars(begin + first + 1, begin + second, id.inode).ec != std::errc())
    return;
  const std::string path(entry.substr(second + 1));
  auto name = file_name(path);
  if (!path.starts_with('/') || !name) return;
  if (has_temp_name(*name, {kSaveTempPrefix})) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Identity{st.st_dev, st.st_ino} == id)
      ::unlink(path.c_str());
    return;
  }
  if (!has_temp_name(*name, {kRelocateTempPrefix, kWriteTempPrefix}) || !writable_here(grants, Path(path))) return;
  if (!remove_tree_if(Path(path), id)) qova::log::info(kLog, "a recorded temporary is gone or no longer ours; left");
}

}  // namespace

bool writable_here(const GrantStore& grants, const Path& path) {
  auto a = authorize(grants, path.native(), Access::Write, Leaf::KeepLeaf);
  return a && components(a->path.native()) == components(path.native());
}

void set_crash_handler(CrashHandler handler) { crash_handler.store(handler); }

void crash_point(std::string_view step) {
  if (auto h = crash_handler.load(std::memory_order_relaxed)) h(step);
}

std::string temp_name(std::string_view prefix) {
  return std::string(prefix) + qova::base::Uuid::v4().to_string() + ".tmp";
}

void start_file_temp_record(const Path& file, const GrantStore& grants) {
  std::lock_guard lock(record_mutex);
  if (auto text = qova::base::read_file(file, kMaxRecordBytes)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string_view one = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      remove_recorded(one, grants);
    }
  }
  record_file = file;
  live.clear();
  save_live();
}

RecordedTemp::RecordedTemp(Path path, dev_t device, ino_t inode)
    : entry_(fmt::format("{} {} {}", device, inode, path.native())) {
  std::lock_guard lock(record_mutex);
  live.insert(entry_);
  save_live();
}

RecordedTemp::~RecordedTemp() {
  std::lock_guard lock(record_mutex);
  if (auto it = live.find(entry_); it != live.end()) live.erase(it);
  save_live();
}

}  // namespace qova_desktop_app_lib::files
