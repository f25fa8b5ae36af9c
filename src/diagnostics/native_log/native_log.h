#pragma once
// The application's own log file, "qova.log" in the log directory.
//
// The file log is the global writer of the logging facade: every record
// that passes the filter (WARN and ERROR of any target, INFO of the
// program's own "qova_desktop_app..." targets, never DEBUG or TRACE) is
// redacted and becomes one line "2026-01-02T03:04:05.678Z INFO message".
// Lines go through a bounded queue (1024) to the single writer thread
// "native-log": a thread that logs never waits for the disk; a line that
// does not fit is counted in g_dropped and reported later by a WARN line
// "native log dropped {n} lines". The file is rotated before it would pass
// 4 MiB; five files are kept (qova.log, qova.log.1 newest .. qova.log.4).
#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/log.h"
#include "src/diagnostics/native_log/line_queue.h"

namespace qova_desktop_app_lib::native_log {

inline constexpr std::size_t kQueueLines = 1024;
inline constexpr std::uint64_t kMaxFileBytes = 4'194'304;  // 4 MiB
inline constexpr unsigned kFilesKept = 5;
inline constexpr std::string_view kBaseName = "qova.log";
// A symbolic link found in the file's place is kept under the file's name
// with this added, and never written through.
inline constexpr std::string_view kLinkSuffix = ".link";

// Set-once holder of the process's sending end; filled by the first init()
// and never cleared.
class SenderSlot {
 public:
  // Stores a copy unless one is stored already; answers whether it stored.
  bool set(const LineSender& sender);
  const LineSender* get() const { return sender_.load(std::memory_order_acquire); }

 private:
  std::atomic<const LineSender*> sender_{nullptr};
};
extern SenderSlot g_tx;

// Lines that could not be queued since the count was last reported.
extern std::atomic<std::uint64_t> g_dropped;

// Creates the directory (mode 0777 before the umask; failures ignored),
// starts the writer thread and installs the facade writer. Failures are
// handled inside: a file that cannot be opened prints one
// "[native-log] cannot open ..." line and disables the file log.
void init(const std::filesystem::path& log_dir);
inline void start(const std::filesystem::path& log_dir) { init(log_dir); }

// "{UTC time with milliseconds}Z {level} {message}". Does not redact.
std::string format_log_line(std::string_view level_word, std::string_view message);

// Queues a finished line without ever blocking; reports earlier drops first.
void send_line(const LineSender& tx, std::string line);

// Queues a line through g_tx when the file log runs; does nothing otherwise.
void send_direct(std::string_view level_word, std::string_view message);

// The writer thread's body: returns when every sender is gone or the file
// cannot be opened.
void worker(const std::filesystem::path& log_dir, LineReceiver rx);

// ---- pieces, exposed for tests ----------------------------------------------

// Whether the file log takes a record of this level and target.
bool enabled(qova::log::Level level, std::string_view target);

// Collects the "message" field of a record.
struct MessageVisitor {
  std::string message;
  void record_str(std::string_view field, std::string_view value);
  // A value given in its debug rendering: one pair of surrounding double
  // quotes is removed.
  void record_debug(std::string_view field, std::string_view rendering);
};

// The facade writer: filter, message, redaction, line, queue.
class FileSubscriber {
 public:
  explicit FileSubscriber(LineSender tx) : tx_(std::move(tx)) {}
  void on_event(const qova::log::Record& record) const;
  std::uint64_t new_span() { return next_span_.fetch_add(1); }

 private:
  LineSender tx_;
  std::atomic<std::uint64_t> next_span_{1};
};

struct RotationPlan {
  std::string remove;
  std::vector<std::pair<std::string, std::string>> renames;  // (from, to), in order
};
RotationPlan plan_rotation(std::string_view base, unsigned kept);

struct LogFileOptions {
  std::filesystem::path dir;
  std::string base{kBaseName};
  std::uint64_t limit = kMaxFileBytes;
  unsigned kept = kFilesKept;
  // open(2), write(2), rename(2) and ftruncate(2) by default; tests put
  // failing ones in their place.
  std::function<int(const char* path, int flags, mode_t mode)> open_fn;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write_fn;
  std::function<int(const char* from, const char* to)> rename_fn;
  std::function<int(int fd, off_t length)> truncate_fn;
};

// The file, its size and its rotation; owned by one thread.
class LogFile {
 public:
  explicit LogFile(LogFileOptions options) : options_(std::move(options)) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens (creating, never truncating) the current file and reads its size.
  // A symbolic link in its place is moved aside (kLinkSuffix) and the file
  // starts with a WARN line saying so. The error's message is the system's
  // reason.
  qova::base::Result<void> open();
  // Cuts, rotates when needed, writes the line and "\n". A write that fails
  // part-way is cut back off the file, so the next line starts on a line of
  // its own (should the cut fail too, the next line begins with "\n").
  void write_line(std::string_view line);

  bool has_file() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

 private:
  void rotate();
  enum class How { append, create_new };
  bool open_current(How how);
  int open_fd(const std::filesystem::path& path, How how);
  // Writes as much of `data` as the file takes; the count written.
  std::size_t write_all(std::string_view data);
  int do_open(const std::filesystem::path& path, int flags);
  ssize_t do_write(const char* data, std::size_t size);
  int do_rename(const std::filesystem::path& from, const std::filesystem::path& to);
  int do_truncate(off_t length);

  LogFileOptions options_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  // A rotation could not create the new file: only the create is retried,
  // with the next line, and no generation is shifted again meanwhile.
  bool create_pending_ = false;
  // A rotation could not move the current file away, so lines go on being
  // appended to it; the next rotation is tried only once it has grown by
  // another limit's worth, so that a rename that keeps failing does not
  // shift the older generations away line by line.
  std::uint64_t rotate_above_ = 0;
  // The last write left part of a line that could not be cut off.
  bool torn_ = false;
};

// The longest prefix of `line` of at most `max_bytes` that does not split a
// UTF-8 sequence.
std::string_view cut_line(std::string_view line, std::size_t max_bytes);

}  // namespace qova_desktop_app_lib::native_log
