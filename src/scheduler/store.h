#pragma once
// The task store: the one list of scheduled tasks, in memory and in its
// file.
//
// Two locks: the write lock serialises every change from its first read
// of the list to the end of its file write; the list lock guards the list
// itself and is held only for copies, searches and in-memory changes,
// never across disk work. Lock order: write lock, then list lock.
// Readers get copies, never references into the list.
//
// The file is one JSON array of tasks, two spaces per level, written
// through its own sibling "<name>.tmp" (created or truncated, mode 0666
// before the umask, flushed to the disk, renamed over the file, then the
// folder flushed). A file that exists but cannot be read, is not UTF-8 or
// is not a readable array of tasks is moved aside to "<name>.corrupt" at
// load and the store starts empty; a missing file just starts empty.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "src/scheduler/model.h"

namespace qova_desktop_app_lib::scheduler {

class Store {
 public:
  using Edit = std::function<void(ScheduledTask&)>;
  using AdvanceRule = std::function<std::optional<Instant>(const Schedule&, Instant due, Instant now)>;
  struct Taken {
    ScheduledTask task;  // as advanced
    Instant due;
  };

  // Never fails; see the file rules above.
  static std::shared_ptr<Store> load(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  std::vector<ScheduledTask> all() const;
  std::optional<ScheduledTask> get(std::string_view id) const;

  // Replace the first task with the same id in place, or append; then write.
  // A failed write undoes the change: memory keeps matching the file.
  Result<void> upsert(ScheduledTask task);
  // Drop every task with the id; then write (also when none was there).
  Result<void> remove(std::string_view id);
  // Edit the first task with the id as stored now; then write. None (and
  // no write) when no task has the id.
  Result<std::optional<ScheduledTask>> patch(std::string_view id, const Edit& edit);

  // Fills in the next run of enabled tasks that have none: a one-off task
  // that never ran gets its run time (also when past), a recurring one its
  // next occurrence after `now`. The count filled in; on a failed write
  // memory stays as it was.
  Result<std::size_t> backfill_next_runs(Instant now);

  // Takes the due occurrence of the first task with the id (its next run
  // at or before `now`), setting the next run from `advance`. None when not
  // due; on a failed write the occurrence is not taken.
  Result<std::optional<Taken>> consume_due(std::string_view id, Instant now, const AdvanceRule& advance);

  Result<void> persist();
  Result<void> persist_snapshot(const std::vector<ScheduledTask>& tasks);

  explicit Store(std::filesystem::path path, std::vector<ScheduledTask> tasks)
      : path_(std::move(path)), tasks_(std::move(tasks)) {}

 private:
  std::filesystem::path sibling(const char* extension) const;
  // Writes the list as it is now; on failure puts `before` back.
  Result<void> persist_or_restore(std::vector<ScheduledTask> before);

  const std::filesystem::path path_;
  std::mutex write_lock_;
  mutable std::shared_mutex list_lock_;
  std::vector<ScheduledTask> tasks_;
};

}  // namespace qova_desktop_app_lib::scheduler
