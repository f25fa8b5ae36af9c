/*
 * Covers the start-up work done before any window exists. It captures the command line, builds the
 * application context on a thread with a larger stack, and turns a failure into one line on
 * standard error. A failed context build ends in fatal_start, which does not return, so the caller
 * gets a usable context or nothing. The two path helpers keep no state.
 */
#include "src/lib/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/base/process_args.h"
#include "platform/base/utf8.h"
#include "platform/shell/gtk/gtk_app.h"
#include "src/shell/app_link/deep_links.h"

namespace qova_desktop_app_lib {

const std::vector<std::string>& launch_arguments() {
  static const std::vector<std::string> arguments = [] {
    // The copy must be taken before the links are hidden, or later callers would get the hidden
    // form. The static runs this once, even when first calls race.
    auto read = qova::base::own_command_line();
    app_link::hide_launch_links();
    return read;
  }();
  return arguments;
}

void fatal_start(std::string_view line) {
  std::string out(line);
  // One line, whatever the text carried.
  for (auto& ch : out)
    if (ch == '\n' || ch == '\r') ch = ' ';
  out += '\n';
  // _Exit skips stdio buffers and destructors, so pending standard output is flushed by hand
  // first.
  std::fflush(stdout);
  (void)!::write(STDERR_FILENO, out.data(), out.size());
  std::_Exit(101);
}

std::string run_failure_line(const qova::base::Error& error) {
  if (error.has_code(qova::shell::gtk::kNoDisplayCode)) return "[shell] " + error.message;
  return "[shell] building the application failed: " + error.message;
}

namespace {

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  bool failed = false;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace((*job->build)());
  } catch (...) {
    // An exception leaving a thread's start routine would terminate the process without the
    // intended line, so it becomes a flag.
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread(const std::function<AppContext()>& build) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  // The job lives in this frame and the thread writes to it, so the join below must come before
  // the result is read or the frame ends.
  ContextJob job{&build, std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal_start(std::string("[shell] unable to create thread with 8MiB stack: ") + qova::base::errno_text(rc));
  pthread_join(thread, nullptr);
  if (job.failed || !job.result)
    fatal_start("[shell] building the generated application context failed during creation");
  return std::move(*job.result);
}

bool runs_from_bundle(std::string_view executable_path) {
  std::filesystem::path p{std::string(executable_path)};
  for (const auto& part : p) {
    std::string name = qova::base::to_valid_utf8(part.native());
    // "Qova.app" matches, and so does a bare ".app"; "Qova.App" does not.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".app") == 0) return true;
  }
  return false;
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace qova_desktop_app_lib
