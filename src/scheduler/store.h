#pragma once
// The task store: the one list of scheduled tasks, in memory and in its
// file.
//
// Changes apply to the list in memory at once, under one short lock, and
// readers see them at once. The file is written behind them by one serial
// writer on the blocking pool: a write takes the list as it is when the
// write starts, so the changes that arrive while a write is in flight go
// out together in the next one (one write, not one per change). Each write
// is atomic and flushed to the disk (write_file_atomic with the store's own
// sibling "<name>.tmp", made afresh each time, mode 0666 before the umask: a
// regular file left there is replaced, anything else fails the write).
// A change's caller waits for the write that carries it (`Ticket::wait`,
// or the waiting forms below) and so learns whether it is durable; nothing
// here waits on the main thread's behalf, so commands that change tasks
// must run off it.
//
// A failed write undoes every change not yet on disk: the list goes back
// to what the file holds (the last successful write, or what was loaded),
// and every change made since then fails, those the failed write carried
// and those that came in while it was in flight alike. Memory thus always
// matches the file once the writer is idle, and no caller is told a change
// is saved that a later load would not find. A failure is reported to each
// waiting caller; the store itself logs nothing. (A write whose only failure
// is the flush of the folder after the rename counts as done: the new
// content is in place.)
//
// Edits and advance rules run under the store's lock: they must not block
// or call back into the store.
//
// Tasks are held as shared immutable entries, so a change copies pointers,
// not tasks, and a snapshot for the writer or a reader is one pointer. Each
// entry keeps the text it has in the file, made by the writer the first
// time it writes the entry; the file stays byte for byte what the whole
// list rendered at once would give. Each also keeps its compact JSON for
// the task list, which the writer makes for the entries it writes and, after
// a load, for all of them: a list then only joins texts.
//
// A file that exists but cannot be read, is not UTF-8 or is not a readable
// array of tasks is moved aside to "<name>.corrupt" at load and the store
// starts empty; a missing file just starts empty.
//
// A scheduled run's start goes into the run journal beside the file
// (run_journal.h) rather than waiting for a write of the whole file: the
// start is appended to the journal and, in the same step under the store's
// lock, the occurrence taken and the task marked in memory (so the writer
// never has a mark the journal does not), and the request may go out; the writer then carries the mark
// into the file and retires the start. Loading folds the starts the journal
// still holds into the tasks, as marks (taking their occurrence when the
// file does not have it taken yet), so that a start is never lost and never
// run again. A failed write does not undo a start whose request may be out:
// the list goes back to the file's and the starts still running are put on
// it again.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/json_text.h"
#include "platform/rt/blocking.h"
#include "src/scheduler/model.h"
#include "src/scheduler/run_journal.h"

namespace qova_desktop_app_lib::scheduler {

class Store {
 public:
  using Edit = std::function<void(ScheduledTask&)>;
  using AdvanceRule = std::function<std::optional<Instant>(const Schedule&, Instant due, Instant now)>;
  struct Taken {
    ScheduledTask task;  // as advanced
    Instant due;
  };

  struct Entry {
    ScheduledTask task;
    // Its text in the file; made and read by the writer alone.
    mutable std::string text{};
    // Its compact JSON (to_json of the task), as the task list answers it:
    // made once, by the first that asks (a reader or the writer), then
    // shared. An entry never changes, so neither does this.
    const std::string& json() const;

   private:
    mutable std::once_flag json_made_;
    mutable std::string json_;
  };
  using List = std::vector<std::shared_ptr<const Entry>>;

  // The outcome of the write that carries one change.
  class Ticket {
   public:
    Ticket() = default;  // nothing to wait for
    // Blocks until the change is on disk, or its write failed (the change
    // is then undone).
    Result<void> wait() const;
    // Calls `fn` with that outcome once it is known: at once when it is,
    // else from the writer, before wait() returns. `fn` must not block or
    // call back into the store.
    void then(std::function<void(const Result<void>&)> fn) const;

   private:
    friend class Store;
    struct Outcome;
    std::shared_ptr<Outcome> outcome_;
    const Store* store_ = nullptr;
  };

  // Never fails; see the file rules above.
  static std::shared_ptr<Store> load(std::filesystem::path path);
  explicit Store(std::filesystem::path path, std::vector<ScheduledTask> tasks);
  // Waits for the writes already asked for.
  ~Store();

  const std::filesystem::path& path() const { return path_; }

  // The list as it is in memory now; never waits for the disk.
  std::shared_ptr<const List> snapshot() const;
  // The compact JSON array of the list's tasks: the bytes of
  // to_json(all()) dumped, made of the entries' kept texts.
  qova::base::JsonText list_json() const;
  std::vector<ScheduledTask> all() const;
  std::optional<ScheduledTask> get(std::string_view id) const;

  // The changes below wait for their write; a failure is the write's.
  //
  // Replace the first task with the same id in place, or append.
  Result<void> upsert(ScheduledTask task);
  // upsert(), unless the task is new and `limit` tasks of its workspace
  // are stored already (false, and nothing changes).
  Result<bool> upsert_within(ScheduledTask task, std::size_t limit);
  // Drop every task with the id (also when none was there, the file is
  // written).
  Result<void> remove(std::string_view id);
  // Edit the first task with the id as stored now. None (and no write)
  // when no task has the id.
  Result<std::optional<ScheduledTask>> patch(std::string_view id, const Edit& edit);
  // patch() without the wait: the edited copy now, and the ticket of its
  // write. (The outcome of a run ends its start once a written file holds
  // it; one that cannot be written leaves the start, and its occurrence,
  // taken.)
  std::pair<std::optional<ScheduledTask>, Ticket> patch_later(std::string_view id, const Edit& edit);

  // Fills in the next run of enabled tasks that have none: a one-off task
  // that never ran and has no run in flight gets its run time (also when
  // past), a recurring one its next occurrence after `now`. The count filled in; nothing is written
  // when it is 0.
  Result<std::size_t> backfill_next_runs(Instant now);

  // Takes the due occurrence of the first task with the id (its next run
  // at or before `now`), setting the next run from `advance` and applying
  // `also` (when given) to the task in the same change. None when not due;
  // on a failed write the occurrence is not taken.
  Result<std::optional<Taken>> consume_due(std::string_view id, Instant now, const AdvanceRule& advance,
                                           const Edit& also = nullptr);
  // consume_due() without the wait: what was taken now, and the ticket of
  // its write (nothing to wait for when nothing was taken).
  std::pair<std::optional<Taken>, Ticket> consume_due_later(std::string_view id, Instant now,
                                                            const AdvanceRule& advance, const Edit& also = nullptr);

  // A scheduled run's taking of its occurrence, just before its request:
  // see the file notes. None when not due (nothing is journaled); when the
  // journal fails, nothing is taken.
  struct Started {
    Taken taken;
    std::uint64_t seq = 0;  // of its start in the journal
  };
  Result<std::optional<Started>> start_run(std::string_view id, Instant now, const AdvanceRule& advance);
  // Records every run that was started and never finished (a task still
  // marked with its start, from a process that ended during the run) as
  // skipped at `now`, in one write. The count recorded; nothing is written
  // when it is 0.
  Result<std::size_t> record_interrupted_runs(Instant now);

  // Writes the list as it is now (waits). The writer is the only one that
  // writes the file: two writes at once would share the temporary file.
  Result<void> persist();

 private:
  // Applies `change` to a copy of the list and puts the copy in place;
  // `change` returns false when there is nothing to write (the list stays).
  Ticket change(const std::function<bool(List&)>& change);
  // A start whose request may be out: taken, marked and journaled.
  struct LiveStart {
    std::string id;
    Instant due;
    std::optional<StoredInstant> next;  // the task's next run once taken
    std::string at;
  };
  // Takes the start's occurrence and marks the task in `list`, when the
  // occurrence is still there to take.
  static void apply_start(List& list, const LiveStart& start);
  // Takes the due occurrence of the first task with the id in `list`.
  static std::optional<Taken> take_due(List& list, std::string_view id, Instant now, const AdvanceRule& advance,
                                       const Edit& also);
  // At load: the journal's live starts onto the list, and the numbering
  // going on after its last.
  void fold_journal(Instant now);
  void write_behind();
  Result<void> write_text(std::string_view bytes);
  std::filesystem::path sibling(const char* extension) const;

  const std::filesystem::path path_;

  // Guards everything below it but the writer.
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_cv_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const List> on_disk_;                      // what the file holds, as far as this store knows
  std::vector<std::shared_ptr<Ticket::Outcome>> unsettled_;  // changes since on_disk_, in order
  bool writing_ = false;
  std::uint64_t start_seq_ = 0;                // the last start given a number
  std::map<std::uint64_t, LiveStart> starts_;  // starts not ended yet

  RunJournal journal_;

  std::string buffer_;  // the writer's: the bytes of its last write

  // Last, so that it is destroyed (and waits for its writes) first.
  qova::rt::SerialQueue writer_;
};

}  // namespace qova_desktop_app_lib::scheduler
