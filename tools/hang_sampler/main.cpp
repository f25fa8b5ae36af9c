// qova-hang-sampler <pid> <seconds> -file <path> [-interval <ms>]
//
// Samples the stack of the main thread of process <pid> (its thread id is
// the process id) for <seconds>, every <ms> milliseconds (default 10), and
// writes a text report with a "Call graph:" section: one thread header and
// indented frame lines "count function  (in image) + offset  [address]".
// The thread is stopped with ptrace only for the instant of each sample;
// stacks are unwound and symbolised with libdw (CFI and ELF symbol tables,
// no debug information needed). Exit status 0 when a report was written.
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "tools/hang_sampler/call_tree.h"

namespace {

using namespace qova_hang_sampler;
using Clock = std::chrono::steady_clock;

struct Args {
  pid_t pid = 0;
  double seconds = 0;
  std::string file;
  int interval_ms = 10;
};

bool parse_args(int argc, char** argv, Args& a) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "-file" && i + 1 < argc)
      a.file = argv[++i];
    else if (s == "-interval" && i + 1 < argc)
      a.interval_ms = std::atoi(argv[++i]);
    else
      pos.push_back(s);
  }
  if (pos.size() != 2 || a.file.empty()) return false;
  char* end = nullptr;
  long pid = std::strtol(pos[0].c_str(), &end, 10);
  if (*end || pid <= 0) return false;
  a.pid = static_cast<pid_t>(pid);
  a.seconds = std::strtod(pos[1].c_str(), &end);
  if (*end || a.seconds <= 0 || a.seconds > 600) return false;
  if (a.interval_ms < 1) a.interval_ms = 1;
  return true;
}

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string base_name(const char* path) {
  if (!path) return "???";
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

struct Unwind {
  Dwfl* dwfl;
  std::vector<FrameInfo> frames;  // innermost first while collecting
};

int on_frame(Dwfl_Frame* state, void* arg) {
  auto* u = static_cast<Unwind*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  // A return address points after the call; look the call itself up.
  const Dwarf_Addr lookup = activation ? pc : pc - 1;
  FrameInfo f;
  f.address = pc;
  f.function = "???";
  f.library = "???";
  if (Dwfl_Module* mod = dwfl_addrmodule(u->dwfl, lookup)) {
    const char* name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    f.library = base_name(name);
    GElf_Off offset = 0;
    GElf_Sym sym;
    if (const char* s = dwfl_module_addrinfo(mod, lookup, &offset, &sym, nullptr, nullptr, nullptr)) {
      f.function = readable(s);
      f.offset = offset + (activation ? 0 : 1);
    }
  }
  u->frames.push_back(std::move(f));
  return u->frames.size() >= 512 ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// Waits for the interrupt stop of `tid`, passing on any signal it receives
// meanwhile. False when the thread is gone or does not stop.
bool wait_for_stop(pid_t tid) {
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  auto reinterrupt = Clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(tid, &status, __WALL | WNOHANG);
    if (r < 0 && errno != EINTR) return false;
    if (r == tid) {
      if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
      if (WIFSTOPPED(status)) {
        if ((status >> 16) == PTRACE_EVENT_STOP) return true;
        // A signal arrived for the thread: deliver it and keep waiting.
        ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      }
      continue;
    }
    const auto now = Clock::now();
    if (now > give_up) return false;
    if (now > reinterrupt) {
      ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      reinterrupt = now + std::chrono::milliseconds(100);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// Samples the main thread `tid` of `pid` into `tree` every interval until
// the deadline, then leaves it running and detached.
void sample(pid_t pid, pid_t tid, const Args& args, CallTree& tree) {
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = nullptr,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  bool attached_state = false;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.seconds));
  bool stopped = false;
  while (dwfl) {
    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    stopped = wait_for_stop(tid);
    if (!stopped) break;
    if (!attached_state) {
      // Modules are reported once, with the thread stopped for the first time.
      dwfl_report_begin(dwfl);
      if (dwfl_linux_proc_report(dwfl, pid) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0 ||
          dwfl_linux_proc_attach(dwfl, pid, true) != 0) {
        std::fprintf(stderr, "[hang-sampler] cannot read process %d: %s\n", static_cast<int>(pid), dwfl_errmsg(-1));
        break;
      }
      attached_state = true;
    }
    Unwind u{dwfl, {}};
    dwfl_getthread_frames(dwfl, tid, on_frame, &u);  // ends with an error at the outermost frame
    if (!u.frames.empty()) {
      std::vector<FrameInfo> outer_first(u.frames.rbegin(), u.frames.rend());
      tree.add(outer_first);
    }
    if (Clock::now() >= deadline) break;
    ::ptrace(PTRACE_CONT, tid, nullptr, nullptr);
    stopped = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(args.interval_ms));
  }
  if (!stopped) {
    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    stopped = wait_for_stop(tid);
  }
  ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  if (dwfl) dwfl_end(dwfl);
}

// The report of `tree`: a header about the process, then the call graph.
std::string report_text(const CallTree& tree, pid_t pid, pid_t tid, int interval_ms, const std::string& process_name,
                        const std::string& exe_path, const std::string& thread_name) {
  std::ostringstream out;
  out << fmt::format("Analysis of sampling {} (pid {}) every {} milliseconds\n", process_name, pid, interval_ms);
  out << fmt::format("Process:         {} [{}]\n", process_name, pid);
  out << fmt::format("Path:            {}\n", exe_path);
  out << fmt::format("Identifier:      {}\n", process_name);
  out << "Code Type:       X86-64\n";
  out << fmt::format("Parent Process:  [{}]\n", static_cast<int>(::getppid()));
  out << fmt::format("Date/Time:       {}\n", utc_now_text());
  out << "Analysis Tool:   qova-hang-sampler\n";
  out << "----\n\n";
  out << "Call graph:\n";
  out << tree.render(static_cast<std::uint64_t>(tid), thread_name);
  out << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr, "usage: qova-hang-sampler <pid> <seconds> -file <path> [-interval <ms>]\n");
    return 2;
  }
  const pid_t pid = args.pid;
  const pid_t tid = pid;  // the main thread
  const std::string proc = fmt::format("/proc/{}", pid);
  std::string exe_path(4096, '\0');
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe_path.data(), exe_path.size() - 1);
  exe_path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string process_name = exe_path.empty() ? read_first_line(proc + "/comm") : base_name(exe_path.c_str());
  if (auto del = process_name.find(" (deleted)"); del != std::string::npos) process_name.resize(del);
  const std::string thread_name = read_first_line(fmt::format("{}/task/{}/comm", proc, tid));

  // The target may allow us as its tracer only just after starting us, so
  // a refusal is retried for a moment.
  const auto attach_until = Clock::now() + std::chrono::seconds(1);
  while (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
    if ((errno != EPERM && errno != EAGAIN) || Clock::now() > attach_until) {
      std::fprintf(stderr, "[hang-sampler] cannot attach to %d: %s\n", static_cast<int>(pid),
                   qova::base::errno_text(errno).c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  CallTree tree;
  sample(pid, tid, args, tree);

  if (tree.samples() == 0) {
    std::fprintf(stderr, "[hang-sampler] no samples of %d\n", static_cast<int>(pid));
    return 1;
  }

  const std::string text = report_text(tree, pid, tid, args.interval_ms, process_name, exe_path, thread_name);

  const int fd = ::open(args.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "[hang-sampler] cannot write %s: %s\n", args.file.c_str(),
                 qova::base::errno_text(errno).c_str());
    return 1;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return done == text.size() ? 0 : 1;
}
