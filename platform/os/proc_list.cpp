#include "platform/os/proc_list.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/base/folder_at.h"

namespace qova::os {
namespace {

std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  const bool ok = base::read_to_end(fd, data);
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

std::uint64_t boot_time_s() {
  static const std::uint64_t boot = [] {
    auto stat = read_whole("/proc/stat");
    return stat ? parse_boot_time(*stat) : std::uint64_t{0};
  }();
  return boot;
}

std::optional<StatFields> read_stat(pid_t pid) {
  auto stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parse_stat(*stat);
}

std::uint64_t ticks_to_us(std::uint64_t ticks) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  const auto per = static_cast<std::uint64_t>(hz > 0 ? hz : 100);
  return boot_time_s() * 1'000'000 + ticks / per * 1'000'000 + ticks % per * 1'000'000 / per;
}

}  // namespace

std::vector<std::string> split_nul(std::string_view data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < data.size()) {
    auto end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    parts.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::uint64_t parse_boot_time(std::string_view proc_stat) {
  auto at = proc_stat.find("\nbtime ");
  if (at == std::string_view::npos) return 0;
  std::uint64_t v = 0;
  const char* p = proc_stat.data() + at + 7;
  std::from_chars(p, proc_stat.data() + proc_stat.size(), v);
  return v;
}

std::optional<StatFields> parse_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After ")": field 3 (state) is the first token; fields are separated by
  // single blanks, but any run of white space is taken as one.
  auto rest = stat.substr(close + 1);
  auto next_field = [&rest]() -> std::optional<std::string_view> {
    auto b = rest.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    auto e = std::min(rest.find_first_of(" \t\n"), rest.size());
    auto field = rest.substr(0, e);
    rest.remove_prefix(e);
    return field;
  };
  auto number = [](std::string_view field, auto& out) {
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && ptr == field.data() + field.size();
  };
  StatFields f;
  for (int i = 3; i <= 22; ++i) {
    auto field = next_field();
    if (!field) return std::nullopt;
    if (i == 4 && !number(*field, f.parent)) return std::nullopt;
    if (i == 22 && !number(*field, f.start_ticks)) return std::nullopt;
  }
  return f;
}

std::optional<std::uint64_t> process_start_us(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto f = read_stat(pid);
  if (!f) return std::nullopt;
  return ticks_to_us(f->start_ticks);
}

std::optional<ProcRecord> read_process(pid_t pid) {
  auto f = read_stat(pid);
  if (!f) return std::nullopt;
  ProcRecord r;
  r.pid = pid;
  if (f->parent > 0) r.parent = f->parent;
  r.start_us = ticks_to_us(f->start_ticks);
  r.start_time = *r.start_us / 1'000'000;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
  if (!ec) r.exe = std::move(exe);
  if (auto cmd = read_whole(dir + "/cmdline")) r.cmd = split_nul(*cmd);
  if (auto env = read_whole(dir + "/environ")) r.environ = split_nul(*env);
  return r;
}

std::vector<ProcRecord> list_processes() {
  std::vector<ProcRecord> rows;
  auto proc = base::open_folder_at(AT_FDCWD, "/proc");
  if (!proc) return rows;
  (void)base::each_name_at(proc->get(), [&](std::string_view name) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) return true;
    if (auto r = read_process(pid)) rows.push_back(std::move(*r));
    return true;
  });
  return rows;
}

bool signal_if_started_at(pid_t pid, std::uint64_t start_us, int sig) {
  if (pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  // The pidfd pins the process it was opened for: when the pid still starts
  // at `start_us` after the open, the pidfd is that process.
  if (process_start_us(pid) == start_us) sent = ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

}  // namespace qova::os
