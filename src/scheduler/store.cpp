#include "src/scheduler/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/base/atomic_file.h"
#include "platform/base/fd.h"
#include "platform/base/utf8.h"
#include "src/scheduler/next_run.h"

namespace qova_desktop_app_lib::scheduler {

namespace base = qova::base;

namespace {

constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

base::Error os_error(int e) { return base::Error("IO", std::strerror(e)); }

bool parses_at_or_before(const std::optional<std::string>& text, Instant now, Instant* at) {
  if (!text) return false;
  auto t = base::parse_rfc3339(*text);
  if (!t) return false;
  *at = *t;
  return *t <= now;
}

}  // namespace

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
  return store;
}

std::vector<ScheduledTask> Store::all() const {
  std::shared_lock lock(list_lock_);
  return tasks_;
}

std::optional<ScheduledTask> Store::get(std::string_view id) const {
  std::shared_lock lock(list_lock_);
  for (const auto& t : tasks_)
    if (t.id == id) return t;
  return std::nullopt;
}

Result<void> Store::persist_or_restore(std::vector<ScheduledTask> before) {
  auto written = persist();
  if (!written) {
    std::unique_lock lock(list_lock_);
    tasks_ = std::move(before);
  }
  return written;
}

Result<void> Store::upsert(ScheduledTask task) {
  std::lock_guard write(write_lock_);
  std::vector<ScheduledTask> before;
  {
    std::unique_lock lock(list_lock_);
    before = tasks_;
    bool replaced = false;
    for (auto& t : tasks_) {
      if (t.id == task.id) {
        t = std::move(task);
        replaced = true;
        break;
      }
    }
    if (!replaced) tasks_.push_back(std::move(task));
  }
  return persist_or_restore(std::move(before));
}

Result<void> Store::remove(std::string_view id) {
  std::lock_guard write(write_lock_);
  std::vector<ScheduledTask> before;
  {
    std::unique_lock lock(list_lock_);
    before = tasks_;
    std::erase_if(tasks_, [&](const ScheduledTask& t) { return t.id == id; });
  }
  return persist_or_restore(std::move(before));
}

Result<std::optional<ScheduledTask>> Store::patch(std::string_view id, const Edit& edit) {
  std::lock_guard write(write_lock_);
  std::optional<ScheduledTask> copy;
  std::vector<ScheduledTask> before;
  {
    std::unique_lock lock(list_lock_);
    for (auto& t : tasks_) {
      if (t.id == id) {
        before = tasks_;
        edit(t);
        copy = t;
        break;
      }
    }
  }
  if (!copy) return std::optional<ScheduledTask>{};
  QOVA_TRY(persist_or_restore(std::move(before)));
  return copy;
}

Result<std::size_t> Store::backfill_next_runs(Instant now) {
  std::lock_guard write(write_lock_);
  auto needs = [](const ScheduledTask& t) {
    if (!t.enabled || t.next_run_at) return false;
    return std::holds_alternative<Recurring>(t.schedule) || !t.last_run;
  };
  std::vector<ScheduledTask> copy;
  {
    std::shared_lock lock(list_lock_);
    bool any = false;
    for (const auto& t : tasks_) any = any || needs(t);
    if (!any) return std::size_t{0};
    copy = tasks_;
  }
  std::size_t count = 0;
  for (auto& t : copy) {
    if (!needs(t)) continue;
    std::optional<Instant> at;
    if (auto* once = std::get_if<Once>(&t.schedule)) {
      at = once_instant(*once);
    } else {
      at = next_run(t.schedule, now);
    }
    if (!at) continue;
    t.next_run_at = time_text(*at);
    ++count;
  }
  if (count == 0) return std::size_t{0};
  QOVA_TRY(persist_snapshot(copy));
  std::unique_lock lock(list_lock_);
  tasks_ = std::move(copy);
  return count;
}

Result<std::optional<Store::Taken>> Store::consume_due(std::string_view id, Instant now, const AdvanceRule& advance) {
  std::lock_guard write(write_lock_);
  std::vector<ScheduledTask> copy = all();
  ScheduledTask* task = nullptr;
  for (auto& t : copy) {
    if (t.id == id) {
      task = &t;
      break;
    }
  }
  Instant due;
  if (!task || !parses_at_or_before(task->next_run_at, now, &due)) return std::optional<Taken>{};
  auto next = advance(task->schedule, due, now);
  task->next_run_at = next ? std::optional<std::string>(time_text(*next)) : std::nullopt;
  Taken taken{*task, due};
  QOVA_TRY(persist_snapshot(copy));
  std::unique_lock lock(list_lock_);
  tasks_ = std::move(copy);
  return std::optional<Taken>(std::move(taken));
}

Result<void> Store::persist() { return persist_snapshot(all()); }

Result<void> Store::persist_snapshot(const std::vector<ScheduledTask>& tasks) {
  const std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(base::Error("IO", ec.message()));
  }
  const std::string bytes = tasks_to_pretty_text(tasks);
  const std::filesystem::path temp = sibling(".json.tmp");
  auto failed = [&](int e) -> Result<void> {
    ::unlink(temp.c_str());  // a failure to remove is ignored
    return std::unexpected(os_error(e));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  if (int e = base::write_all(fd, bytes)) {
    ::close(fd);
    return failed(e);
  }
  if (base::retry_eintr([&] { return ::fsync(fd); }) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(temp.c_str(), path_.c_str()) != 0) return failed(errno);
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)base::retry_eintr([&] { return ::fsync(dfd); });
    ::close(dfd);
  }
  return {};
}

}  // namespace qova_desktop_app_lib::scheduler
