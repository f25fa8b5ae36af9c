#pragma once
// The main-thread hang watchdog. The thread "hang-watch" posts a tiny task
// to the main loop, waits up to 5 s for it to run and, after an answer,
// pauses 2 s before the next ping. An unanswered ping starts one hang
// episode: one WARN line "main thread unresponsive for {} s" in the file
// log and one 3 s sample of the main thread, written by the sampler helper
// to "hang-{UTC %Y%m%dT%H%M%SZ}.txt" in the log directory; when the main
// thread answers at last, one INFO line "main thread recovered after {} s".
// A post that is refused, or a task the loop discards unrun, ends the
// watchdog silently.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/time.h"

namespace qova_desktop_app_lib::hang_watch {

using Task = std::function<void()>;
// Posts a task to run once on the main thread; answers at once whether it
// could be posted. A task the loop drops unrun must be destroyed.
using PostFn = std::function<bool(Task)>;

// Posting onto the default GLib main context at high priority
// (g_main_context_invoke_full with G_PRIORITY_HIGH). After loop_ended()
// every post is refused and the tasks still waiting are dropped, so their
// watchdog ends.
class GlibMainPoster {
 public:
  bool post(Task task);
  void loop_ended();
  // Call this as the poster's PostFn.
  PostFn as_post_fn();

  struct Pending;

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::weak_ptr<Pending>> pending_;
};
// The process's poster; the application calls loop_ended() when its run
// loop has returned.
GlibMainPoster& main_poster();

struct Options {
  std::chrono::milliseconds answer_timeout{5000};
  std::chrono::milliseconds pause{2000};
  unsigned sample_seconds = 3;
  // The sampler program; empty: "qova-hang-sampler" beside the executable.
  std::filesystem::path sampler;
  // Takes the sample (on the "hang-sample" thread); empty: run the sampler.
  std::function<void(pid_t pid, const std::filesystem::path& sample_path)> sample;
};

// Starts the thread "hang-watch" running run_loop and returns at once.
void start(PostFn post, const std::filesystem::path& log_dir, Options options = {});

// The watchdog loop; returns only when the main thread can no longer be
// reached.
void run_loop(const PostFn& post, const std::filesystem::path& log_dir, const Options& options);

// Runs the sampler on `pid` for `seconds` into `sample_path` and waits for
// it (at most a generous limit, then it is killed). Failures are ignored.
void spawn_hang_sample(const std::filesystem::path& sampler, pid_t pid, unsigned seconds,
                       const std::filesystem::path& sample_path);

// "qova-hang-sampler" in the folder of the running executable.
std::filesystem::path default_sampler();

// "hang-20260102T030405Z.txt" for that instant.
std::string sample_file_name(qova::base::Instant at);

}  // namespace qova_desktop_app_lib::hang_watch
