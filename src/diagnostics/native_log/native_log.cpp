#include "src/diagnostics/native_log/native_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/rt/service_thread.h"

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/time.h"
#include "src/diagnostics/error_tracking/redact.h"

namespace qova_desktop_app_lib::native_log {

SenderSlot g_tx;
std::atomic<std::uint64_t> g_dropped{0};

bool SenderSlot::set(const LineSender& sender) {
  if (get() != nullptr) return false;
  auto* copy = new LineSender(sender);  // kept for the life of the process
  const LineSender* expected = nullptr;
  if (sender_.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) return true;
  delete copy;
  return false;
}

std::string format_log_line(std::string_view level_word, std::string_view message) {
  return fmt::format("{} {} {}", qova::base::format_utc_millis(qova::base::now()), level_word, message);
}

void send_line(const LineSender& tx, std::string line) {
  if (const auto n = g_dropped.exchange(0); n > 0) {
    if (!tx.try_send(format_log_line("WARN", fmt::format("native log dropped {} lines", n)))) g_dropped.fetch_add(n);
  }
  if (!tx.try_send(std::move(line))) g_dropped.fetch_add(1);
}

void send_direct(std::string_view level_word, std::string_view message) {
  if (const auto* tx = g_tx.get()) send_line(*tx, format_log_line(level_word, message));
}

// ---- filter and subscriber ---------------------------------------------------

bool enabled(qova::log::Level level, std::string_view target) {
  using qova::log::Level;
  switch (level) {
    case Level::Error:
    case Level::Warn: return true;
    case Level::Info: return target.starts_with("qova_desktop_app");
    case Level::Debug:
    case Level::Trace: return false;
  }
  return false;
}

void MessageVisitor::record_str(std::string_view field, std::string_view value) {
  if (field == "message") message = std::string(value);
}

void MessageVisitor::record_debug(std::string_view field, std::string_view rendering) {
  if (field != "message") return;
  if (rendering.size() >= 2 && rendering.front() == '"' && rendering.back() == '"')
    rendering = rendering.substr(1, rendering.size() - 2);
  message = std::string(rendering);
}

void FileSubscriber::on_event(const qova::log::Record& record) const {
  if (!enabled(record.level, record.target)) return;
  MessageVisitor visitor;
  visitor.record_str("message", record.message);
  if (visitor.message.empty()) return;
  const std::string_view word = record.level == qova::log::Level::Error  ? "ERROR"
                                : record.level == qova::log::Level::Warn ? "WARN"
                                                                         : "INFO";
  send_line(tx_, format_log_line(word, error_tracking::redact(visitor.message)));
}

// ---- the file ----------------------------------------------------------------

RotationPlan plan_rotation(std::string_view base, unsigned kept) {
  RotationPlan plan;
  if (kept < 2) {
    plan.remove = std::string(base);
    return plan;
  }
  plan.remove = fmt::format("{}.{}", base, kept - 1);
  for (unsigned k = kept - 2; k >= 1; --k)
    plan.renames.emplace_back(fmt::format("{}.{}", base, k), fmt::format("{}.{}", base, k + 1));
  plan.renames.emplace_back(std::string(base), fmt::format("{}.1", base));
  return plan;
}

std::string_view cut_line(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return line;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut);
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LogFile::do_open(const std::filesystem::path& path, int flags) {
  return options_.open_fn ? options_.open_fn(path.c_str(), flags, 0666) : ::open(path.c_str(), flags, 0666);
}

ssize_t LogFile::do_write(const char* data, std::size_t size) {
  return options_.write_fn ? options_.write_fn(fd_, data, size) : qova::base::write_some(fd_, data, size);
}

int LogFile::do_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return options_.rename_fn ? options_.rename_fn(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

int LogFile::do_truncate(off_t length) {
  return options_.truncate_fn ? options_.truncate_fn(fd_, length) : ::ftruncate(fd_, length);
}

int LogFile::open_fd(const std::filesystem::path& path, How how) {
  // O_NONBLOCK: a FIFO put in the file's place fails the open (ENXIO) rather
  // than holding the writer until something reads it. It changes nothing
  // for a regular file. O_NOFOLLOW: a link in its place fails it (ELOOP).
  constexpr int kAppend = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  if (how == How::append) return do_open(path, kAppend | O_CREAT);
  // The renames moved the old file away; should one have failed, the file
  // still there is appended to rather than truncated, so nothing is lost.
  const int fd = do_open(path, kAppend | O_CREAT | O_EXCL);
  return fd < 0 && errno == EEXIST ? do_open(path, kAppend) : fd;
}

bool LogFile::open_current(How how) {
  const auto path = options_.dir / options_.base;
  int fd = open_fd(path, how);
  bool set_aside = false;
  if (fd < 0 && errno == ELOOP) {
    // A link in the file's place is never written through: it is kept
    // beside, under the name below, and a file of the log's own takes its
    // place. A link that cannot be moved leaves the log without a file.
    const std::string aside = options_.base + std::string(kLinkSuffix);
    if (do_rename(path, options_.dir / aside) != 0) {
      errno = ELOOP;
      return false;
    }
    fd = open_fd(path, How::append);
    set_aside = fd >= 0;
  }
  if (fd < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
  torn_ = false;
  if (set_aside) {
    const std::string notice =
        format_log_line("WARN", fmt::format("{} was a symbolic link; it was not written through and is kept as {}{}",
                                            options_.base, options_.base, kLinkSuffix)) +
        "\n";
    const std::size_t done = write_all(notice);
    size_ += done;
    torn_ = done > 0 && done < notice.size();
  }
  return true;
}

std::size_t LogFile::write_all(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = do_write(data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

qova::base::Result<void> LogFile::open() {
  if (!open_current(How::append)) return qova::base::fail(qova::base::errno_text(errno));
  create_pending_ = false;
  return {};
}

void LogFile::rotate() {
  if (fd_ >= 0) {
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  const auto plan = plan_rotation(options_.base, options_.kept);
  ::unlink((options_.dir / plan.remove).c_str());
  bool moved_away = true;
  for (const auto& [from, to] : plan.renames) {
    const bool failed = do_rename(options_.dir / from, options_.dir / to) != 0 && errno != ENOENT;
    if (from == options_.base) moved_away = !failed;
  }
  create_pending_ = !open_current(How::create_new);
  // Should the current file still be there, the line goes on it and the
  // next try waits for another limit's worth of lines.
  rotate_above_ = moved_away || fd_ < 0 ? 0 : size_;
}

void LogFile::write_line(std::string_view line) {
  if (fd_ < 0) {
    // After a failed create only the create is retried (appending to
    // whatever "qova.log" exists by now); no generation moves again.
    if (!create_pending_ || !open_current(How::append)) return;
    create_pending_ = false;
  }
  const auto cut = cut_line(line, options_.limit - 1);
  if (size_ > 0 && size_ + cut.size() + 1 > rotate_above_ + options_.limit) {
    rotate();
    if (fd_ < 0) return;  // the line is lost
  }
  std::string buf;
  buf.reserve(cut.size() + 2);
  if (torn_) buf.push_back('\n');
  buf.append(cut);
  buf.push_back('\n');
  const std::size_t done = write_all(buf);
  if (done == buf.size()) {
    size_ += done;
    torn_ = false;
  } else if (done > 0) {
    // The line is lost; what of it reached the file is cut off again (this
    // thread is the file's only writer, so its end is where the line began).
    if (do_truncate(static_cast<off_t>(size_)) != 0) {
      size_ += done;  // what reached the file, so the size stays true
      torn_ = buf[done - 1] != '\n';
    }
  }
}

// ---- writer thread and start-up ---------------------------------------------

void worker(const std::filesystem::path& log_dir, LineReceiver rx) {
  LogFileOptions options;
  options.dir = log_dir;
  LogFile file(std::move(options));
  if (auto opened = file.open(); !opened) {
    std::fprintf(stderr, "[native-log] cannot open %s: %s; file log disabled\n", log_dir.c_str(),
                 opened.error().message.c_str());
    return;
  }
  while (auto line = rx.recv()) file.write_line(*line);
}

namespace {
bool g_installed = false;
std::mutex g_install_mutex;
}  // namespace

void init(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);  // 0777 before the umask

  auto [tx, rx] = line_channel(kQueueLines);
  g_tx.set(tx);
  // The writer outlives the run loop on purpose: lines logged during
  // shutdown still reach the file, and it ends with the process. Without a
  // thread every line counts as dropped.
  auto writer =
      qova::rt::ServiceThread::start("native-log", [dir = log_dir, rx = std::make_shared<decltype(rx)>(std::move(rx))](
                                                       const qova::rt::CancelToken&) { worker(dir, std::move(*rx)); });
  if (writer) writer->detach();

  std::lock_guard lock(g_install_mutex);
  if (g_installed) {
    constexpr std::string_view notice = "a log subscriber is already installed; events will not reach this file log";
    std::fprintf(stderr, "[native-log] %.*s\n", static_cast<int>(notice.size()), notice.data());
    if (const auto* t = g_tx.get()) send_line(*t, format_log_line("WARN", notice));
    return;
  }
  g_installed = true;
  auto subscriber = std::make_shared<FileSubscriber>(std::move(tx));
  qova::log::set_writer([subscriber](const qova::log::Record& r) { subscriber->on_event(r); });
}

}  // namespace qova_desktop_app_lib::native_log
