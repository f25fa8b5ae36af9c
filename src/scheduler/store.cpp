#include "src/scheduler/store.h"

#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <system_error>

#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"
#include "src/scheduler/next_run.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

namespace {

constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

bool due_at_or_before(const std::optional<StoredInstant>& next, Instant now, Instant* at) {
  if (!next || !next->instant()) return false;
  *at = *next->instant();
  return *at <= now;
}

std::shared_ptr<const Store::Entry> entry_of(ScheduledTask task) {
  auto e = std::make_shared<Store::Entry>();
  e->task = std::move(task);
  return e;
}

// Makes the compact JSON of every entry that has none yet.
void make_json(const Store::List& list) {
  for (const auto& e : list) e->json();
}

// The text of one task as an element of the file's array: what the whole
// array rendered at once holds between "[\n" (or ",\n") and ",\n" (or "\n]").
std::string element_text(const ScheduledTask& task) {
  std::string one = tasks_to_pretty_text({task});
  return one.substr(2, one.size() - 4);
}

// The file's bytes for the list into `out` (whose storage is kept from one
// write to the next); fills in the entries' texts not made yet.
void render(const Store::List& list, std::string& out) {
  out.clear();
  if (list.empty()) {
    out = "[]";
    return;
  }
  std::size_t total = 4;
  for (const auto& e : list) {
    if (e->text.empty()) e->text = element_text(e->task);
    total += e->text.size() + 2;
  }
  out.reserve(total);
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",\n";
    out += list[i]->text;
  }
  out += "\n]";
}

bool needs_next_run(const ScheduledTask& t) {
  if (!t.enabled || t.next_run_at) return false;
  // A one-off task whose occurrence was taken for a run is done with, also
  // while that run's outcome is not recorded yet.
  return std::holds_alternative<Recurring>(t.schedule) || (!t.last_run && !t.run_started_at);
}

}  // namespace

const std::string& Store::Entry::json() const {
  std::call_once(json_made_, [this] { base::append_json(json_, to_json(task)); });
  return json_;
}

struct Store::Ticket::Outcome {
  bool known = false;    // the result is set; `then` is called from here on
  bool settled = false;  // and `then` was called: wait() returns
  Result<void> result{};
  std::function<void(const Result<void>&)> then;
};

void Store::Ticket::then(std::function<void(const Result<void>&)> fn) const {
  if (!outcome_) {
    fn(Result<void>{});
    return;
  }
  {
    std::lock_guard lock(store_->mutex_);
    if (!outcome_->known) {
      outcome_->then = std::move(fn);
      return;
    }
  }
  fn(outcome_->result);
}

Result<void> Store::Ticket::wait() const {
  if (!outcome_) return {};
  std::unique_lock lock(store_->mutex_);
  store_->settled_cv_.wait(lock, [&] { return outcome_->settled; });
  return outcome_->result;
}

namespace {
std::filesystem::path journal_path(std::filesystem::path path) {
  path.replace_extension(".json.runs");
  return path;
}
}  // namespace

Store::Store(std::filesystem::path path, std::vector<ScheduledTask> tasks)
    : path_(std::move(path)), journal_(journal_path(path_)) {
  auto list = std::make_shared<List>();
  list->reserve(tasks.size());
  for (auto& t : tasks) list->push_back(entry_of(std::move(t)));
  list_ = on_disk_ = std::move(list);
}

Store::~Store() = default;

std::filesystem::path Store::sibling(const char* extension) const {
  std::filesystem::path p = path_;
  p.replace_extension(extension);
  return p;
}

std::shared_ptr<Store> Store::load(std::filesystem::path path) {
  std::vector<ScheduledTask> tasks;
  auto text = base::read_file(path, kMaxFileBytes);
  bool set_aside = false;
  if (text) {
    if (!base::is_valid_utf8(*text)) {
      set_aside = true;
    } else if (auto parsed = tasks_from_text(*text)) {
      tasks = std::move(*parsed);
    } else {
      set_aside = true;
    }
  } else if (text.error().code != "NOT_FOUND") {
    // Present but unreadable: the first write would replace it, so keep it aside.
    set_aside = true;
  }
  auto store = std::make_shared<Store>(std::move(path), std::move(tasks));
  if (set_aside) {
    std::error_code ec;
    std::filesystem::rename(store->path_, store->sibling(".json.corrupt"), ec);  // a failure is ignored
  }
  store->fold_journal(base::now());
  // The first list then costs no more than the next ones.
  store->writer_.post([list = store->snapshot()] { make_json(*list); });
  return store;
}

std::shared_ptr<const Store::List> Store::snapshot() const {
  std::lock_guard lock(mutex_);
  return list_;
}

qova::base::JsonText Store::list_json() const {
  auto list = snapshot();
  // The kept texts themselves, not a copy: the answer keeps the list they
  // belong to, and is copied once, where it goes.
  std::vector<std::string_view> parts;
  parts.reserve(2 * list->size() + 1);
  parts.push_back("[");
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) parts.push_back(",");
    parts.push_back((*list)[i]->json());
  }
  parts.push_back("]");
  return qova::base::JsonText(std::move(parts), std::move(list));
}

std::vector<ScheduledTask> Store::all() const {
  auto list = snapshot();
  std::vector<ScheduledTask> out;
  out.reserve(list->size());
  for (const auto& e : *list) out.push_back(e->task);
  return out;
}

std::optional<ScheduledTask> Store::get(std::string_view id) const {
  auto list = snapshot();
  for (const auto& e : *list)
    if (e->task.id == id) return e->task;
  return std::nullopt;
}

void Store::apply_start(List& list, const LiveStart& start) {
  for (auto& e : list) {
    if (e->task.id != start.id) continue;
    Instant at;
    const bool still_due = due_at_or_before(e->task.next_run_at, start.due, &at) && at == start.due;
    if (!still_due && e->task.run_started_at) return;
    ScheduledTask marked = e->task;
    if (still_due) marked.next_run_at = start.next;
    marked.run_started_at = start.at;
    e = entry_of(std::move(marked));
    return;
  }
}

void Store::fold_journal(Instant now) {
  std::set<std::string, std::less<>> ids;
  for (const auto& e : *snapshot()) ids.insert(e->task.id);
  auto read = journal_.load([&](std::string_view id) { return ids.contains(id); });
  std::lock_guard lock(mutex_);
  start_seq_ = read.last_seq;
  if (read.live.empty()) return;
  auto list = std::make_shared<List>(*list_);
  for (auto& s : read.live) {
    LiveStart start{std::move(s.task), s.due, std::nullopt, std::move(s.at)};
    for (const auto& e : *list) {
      if (e->task.id != start.id) continue;
      if (auto next = advance_after_fire(e->task.schedule, start.due, now)) start.next = StoredInstant(*next);
      break;
    }
    apply_start(*list, start);
    starts_.emplace(s.seq, std::move(start));
  }
  list_ = std::move(list);
}

Store::Ticket Store::change(const std::function<bool(List&)>& fn) {
  Ticket ticket;
  ticket.store_ = this;
  bool start = false;
  // The copy is made outside the lock, from the list as it is now, and made
  // again under it only when another change came in between; the list it
  // replaces is let go outside the lock too.
  std::shared_ptr<const List> base = snapshot();
  auto next = std::make_shared<List>(*base);
  {
    std::lock_guard lock(mutex_);
    if (list_ != base) *next = *list_;
    if (!fn(*next)) return ticket;
    base = std::exchange(list_, std::move(next));
    ticket.outcome_ = std::make_shared<Ticket::Outcome>();
    unsettled_.push_back(ticket.outcome_);
    start = !std::exchange(writing_, true);
  }
  if (start) writer_.post([this] { write_behind(); });
  return ticket;
}

void Store::write_behind() {
  while (true) {
    std::shared_ptr<const List> list;
    std::size_t carried = 0;
    std::uint64_t starts_in = 0;
    std::vector<std::shared_ptr<Ticket::Outcome>> settling;
    {
      std::lock_guard lock(mutex_);
      if (unsettled_.empty()) {
        writing_ = false;
        return;
      }
      list = list_;
      carried = unsettled_.size();
      starts_in = start_seq_;
    }
    Result<void> written;
    try {
      render(*list, buffer_);
      written = write_text(buffer_);
    } catch (const std::exception& e) {
      written = base::fail(e.what());
    } catch (...) {
      written = base::fail("the task list could not be written");
    }
    // The file holds every start up to here (as a mark, or as the outcome
    // that ended it); a failure to say so is tried again after the next write.
    if (written && starts_in > 0) (void)journal_.retire(starts_in);
    try {
      make_json(*list);  // for the changed entries: here, not in the next list
    } catch (const std::bad_alloc&) {
      // The next list makes them.
    }
    {
      std::lock_guard lock(mutex_);
      if (written) {
        // A start the file shows ended (or its task gone) is done with.
        std::erase_if(starts_, [&](const auto& kv) {
          if (kv.first > starts_in) return false;
          for (const auto& e : *list)
            if (e->task.id == kv.second.id) return !e->task.run_started_at;
          return true;
        });
        on_disk_ = std::move(list);
      } else {
        // Everything since the last good write goes, also what came in
        // while this one was in flight; but not the starts, whose requests
        // may be out.
        list_ = on_disk_;
        if (!starts_.empty()) {
          auto kept = std::make_shared<List>(*list_);
          for (const auto& [seq, start] : starts_) apply_start(*kept, start);
          list_ = std::move(kept);
        }
        carried = unsettled_.size();
      }
      for (std::size_t i = 0; i < carried; ++i) {
        unsettled_[i]->known = true;
        unsettled_[i]->result = written;
      }
      settling.assign(unsettled_.begin(), unsettled_.begin() + static_cast<std::ptrdiff_t>(carried));
      unsettled_.erase(unsettled_.begin(), unsettled_.begin() + static_cast<std::ptrdiff_t>(carried));
    }
    for (const auto& o : settling)
      if (o->then) std::exchange(o->then, nullptr)(o->result);
    {
      std::lock_guard lock(mutex_);
      for (const auto& o : settling) o->settled = true;
    }
    settling.clear();
    settled_cv_.notify_all();
    // A list much smaller than the last one gives the large buffer back.
    if (buffer_.capacity() > 2 * buffer_.size() + (1 << 20)) std::string().swap(buffer_);
  }
}

Result<void> Store::upsert(ScheduledTask task) {
  return change([&](List& list) {
           for (auto& e : list) {
             if (e->task.id == task.id) {
               e = entry_of(std::move(task));
               return true;
             }
           }
           list.push_back(entry_of(std::move(task)));
           return true;
         })
      .wait();
}

Result<bool> Store::upsert_within(ScheduledTask task, std::size_t limit) {
  bool refused = false;
  auto ticket = change([&](List& list) {
    std::size_t in_workspace = 0;
    for (auto& e : list) {
      if (e->task.id == task.id) {
        e = entry_of(std::move(task));
        return true;
      }
      in_workspace += e->task.org_id == task.org_id;
    }
    if (in_workspace >= limit) {
      refused = true;
      return false;
    }
    list.push_back(entry_of(std::move(task)));
    return true;
  });
  if (refused) return false;
  QOVA_TRY(ticket.wait());
  return true;
}

Result<void> Store::remove(std::string_view id) {
  return change([&](List& list) {
           std::erase_if(list, [&](const auto& e) { return e->task.id == id; });
           return true;
         })
      .wait();
}

std::pair<std::optional<ScheduledTask>, Store::Ticket> Store::patch_later(std::string_view id, const Edit& edit) {
  std::optional<ScheduledTask> copy;
  auto ticket = change([&](List& list) {
    for (auto& e : list) {
      if (e->task.id != id) continue;
      ScheduledTask edited = e->task;
      edit(edited);
      copy = edited;
      e = entry_of(std::move(edited));
      return true;
    }
    return false;
  });
  return {std::move(copy), std::move(ticket)};
}

Result<std::optional<ScheduledTask>> Store::patch(std::string_view id, const Edit& edit) {
  auto [copy, ticket] = patch_later(id, edit);
  QOVA_TRY(ticket.wait());
  return std::move(copy);
}

Result<std::size_t> Store::backfill_next_runs(Instant now) {
  {
    auto list = snapshot();
    bool any = false;
    for (const auto& e : *list) any = any || needs_next_run(e->task);
    if (!any) return std::size_t{0};
  }
  std::size_t count = 0;
  auto ticket = change([&](List& list) {
    for (auto& e : list) {
      if (!needs_next_run(e->task)) continue;
      std::optional<Instant> at;
      if (auto* once = std::get_if<Once>(&e->task.schedule))
        at = once_instant(*once);
      else
        at = next_run(e->task.schedule, now);
      if (!at) continue;
      ScheduledTask filled = e->task;
      filled.next_run_at = StoredInstant(*at);
      e = entry_of(std::move(filled));
      ++count;
    }
    return count > 0;
  });
  QOVA_TRY(ticket.wait());
  return count;
}

std::optional<Store::Taken> Store::take_due(List& list, std::string_view id, Instant now, const AdvanceRule& advance,
                                            const Edit& also) {
  for (auto& e : list) {
    if (e->task.id != id) continue;
    Instant due;
    if (!due_at_or_before(e->task.next_run_at, now, &due)) return std::nullopt;
    ScheduledTask advanced = e->task;
    auto next = advance(advanced.schedule, due, now);
    advanced.next_run_at = next ? std::optional<StoredInstant>(*next) : std::nullopt;
    if (also) also(advanced);
    Taken taken{advanced, due};
    e = entry_of(std::move(advanced));
    return taken;
  }
  return std::nullopt;
}

std::pair<std::optional<Store::Taken>, Store::Ticket> Store::consume_due_later(std::string_view id, Instant now,
                                                                               const AdvanceRule& advance,
                                                                               const Edit& also) {
  std::optional<Taken> taken;
  auto ticket = change([&](List& list) {
    taken = take_due(list, id, now, advance, also);
    return taken.has_value();
  });
  return {std::move(taken), std::move(ticket)};
}

Result<std::optional<Store::Taken>> Store::consume_due(std::string_view id, Instant now, const AdvanceRule& advance,
                                                       const Edit& also) {
  auto [taken, ticket] = consume_due_later(id, now, advance, also);
  QOVA_TRY(ticket.wait());
  return std::move(taken);
}

Result<std::optional<Store::Started>> Store::start_run(std::string_view id, Instant now, const AdvanceRule& advance) {
  std::optional<Started> started;
  std::optional<base::Error> failed;
  const std::string at = time_text(now);
  (void)change([&](List& list) {
    auto taken = take_due(list, id, now, advance, [&](ScheduledTask& t) { t.run_started_at = at; });
    if (!taken) return false;
    // Journaled before the change is in place, under the lock the writer
    // takes the list with: no file can hold the mark, nor the occurrence
    // taken, ahead of the journal line.
    const std::uint64_t seq = start_seq_ + 1;
    if (auto journaled = journal_.append(RunJournal::Start{seq, std::string(id), taken->due, at}); !journaled) {
      failed = journaled.error();
      return false;
    }
    start_seq_ = seq;
    starts_.emplace(seq, LiveStart{taken->task.id, taken->due, taken->task.next_run_at, at});
    started = Started{std::move(*taken), seq};
    return true;
  });
  if (failed) return std::unexpected(*failed);
  return started;
}

Result<std::size_t> Store::record_interrupted_runs(Instant now) {
  const std::string at = time_text(now);
  std::size_t count = 0;
  auto ticket = change([&](List& list) {
    for (auto& e : list) {
      if (!e->task.run_started_at) continue;
      ScheduledTask recorded = e->task;
      record_skipped(recorded, at, kInterruptedRecord);
      e = entry_of(std::move(recorded));
      ++count;
    }
    return count > 0;
  });
  QOVA_TRY(ticket.wait());
  return count;
}

Result<void> Store::persist() {
  return change([](List&) { return true; }).wait();
}

Result<void> Store::write_text(std::string_view bytes) {
  const std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(base::Error("IO", ec.message()));
  }
  base::StagedFileOptions options;
  options.mode = 0666;
  options.temp_name = sibling(".json.tmp").filename().string();
  options.replace_leftover = true;
  options.exact_mode = false;
  base::AtomicFailure failure;
  failure.step = base::AtomicStep::Open;
  options.failure = &failure;
  auto written = base::write_file_atomic(path_, bytes, options);
  if (written) return {};
  // The new content is in place; only the folder's flush failed.
  if (failure.error != 0 && failure.step == base::AtomicStep::FsyncDirectory) return {};
  if (failure.error != 0) return std::unexpected(base::Error("IO", qova::base::errno_text(failure.error)));
  return written;
}

}  // namespace qova_desktop_app_lib::scheduler
