#pragma once
// The process table, read from /proc, and signals that cannot hit a
// process which took over a pid in the meantime.
//
// Start times come from /proc/<pid>/stat (clock ticks since boot) plus the
// boot time of /proc/stat: microseconds since the Unix epoch at the clock's
// resolution (10 ms at the usual 100 Hz). Two processes that held one pid in
// turn differ in it unless the pid came round within one tick.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qova::os {

struct ProcRecord {
  pid_t pid = 0;
  std::optional<pid_t> parent;
  std::optional<std::filesystem::path> exe;  // unknown for processes we may not inspect
  std::vector<std::string> cmd;              // argv, the program's own name first
  std::vector<std::string> environ;          // "NAME=value" entries
  std::uint64_t start_time = 0;              // whole seconds since the epoch
  std::optional<std::uint64_t> start_us;     // microseconds since the epoch
};

// Fields 4 (ppid) and 22 (starttime) of a /proc/<pid>/stat text; the
// command name in field 2 may hold blanks and parentheses, so counting
// starts after the last ")". None when a field is missing or not a number.
struct StatFields {
  pid_t parent = 0;
  std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat(std::string_view stat);
// The "btime" of a /proc/stat text (seconds since the epoch), 0 without one.
std::uint64_t parse_boot_time(std::string_view proc_stat);
// The NUL-separated entries of a cmdline or environ record.
std::vector<std::string> split_nul(std::string_view data);

// Every process visible in /proc, in the order the folder lists them.
// Processes that end while they are read are left out or come with the
// fields read before they went.
std::vector<ProcRecord> list_processes();

// One process's record; none when it does not exist (or ended meanwhile).
std::optional<ProcRecord> read_process(pid_t pid);

// The start time of `pid` in microseconds since the epoch.
std::optional<std::uint64_t> process_start_us(pid_t pid);

// Sends `sig` to `pid` only when the process that has that pid now started
// at `start_us`: a pidfd is opened first, then the start time is read, so
// the signal goes to the very process whose start time matched. False when
// nothing was sent.
bool signal_if_started_at(pid_t pid, std::uint64_t start_us, int sig);

}  // namespace qova::os
