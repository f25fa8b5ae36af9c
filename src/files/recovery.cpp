#include "src/files/recovery.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/atomic_file.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "src/files/relocate.h"

namespace qova_desktop_app_lib::files {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::files";
// The record is a list of paths; a larger file is not one of ours.
constexpr std::size_t kMaxRecordBytes = 1u << 24;

std::atomic<CrashHandler> crash_handler{nullptr};

bool is_recorded_kind(std::string_view name) {
  for (std::string_view prefix : {kRelocateTempPrefix, kWriteTempPrefix}) {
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

}  // namespace

void set_crash_handler(CrashHandler handler) { crash_handler.store(handler); }

void crash_point(std::string_view step) {
  if (auto h = crash_handler.load(std::memory_order_relaxed)) h(step);
}

std::string temp_name(std::string_view prefix) {
  return std::string(prefix) + qova::base::Uuid::v4().to_string() + ".tmp";
}

void start_file_temp_record(const Path& file) {
  std::lock_guard lock(record_mutex);
  if (auto text = qova::base::read_file(file, kMaxRecordBytes)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string one(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto name = file_name(one);
      if (one.starts_with('/') && name && is_recorded_kind(*name)) remove_tree(Path(one));
    }
  }
  record_file = file;
  live.clear();
  save_live();
}

RecordedTemp::RecordedTemp(Path path) : path_(std::move(path)) {
  std::lock_guard lock(record_mutex);
  live.insert(path_.native());
  save_live();
}

RecordedTemp::~RecordedTemp() {
  std::lock_guard lock(record_mutex);
  if (auto it = live.find(path_.native()); it != live.end()) live.erase(it);
  save_live();
}

}  // namespace qova_desktop_app_lib::files
