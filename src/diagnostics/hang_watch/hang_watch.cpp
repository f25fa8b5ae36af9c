#include "src/diagnostics/hang_watch/hang_watch.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/rt/service_thread.h"

#include <fmt/format.h>

#include "platform/os/child.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/diagnostics/native_log/native_log.h"

extern char** environ;

namespace qova_desktop_app_lib::hang_watch {
namespace {

// The per-cycle channel: the task sends once; a task destroyed unrun closes it.
struct Ping {
  std::mutex mutex;
  std::condition_variable cv;
  bool answered = false;
  bool closed = false;

  void finish(bool answer) {
    {
      std::lock_guard lock(mutex);
      if (answered || closed) return;
      (answer ? answered : closed) = true;
    }
    cv.notify_all();
  }
};

class PingSender {
 public:
  explicit PingSender(std::shared_ptr<Ping> ping) : ping_(std::move(ping)) {}
  ~PingSender() { ping_->finish(false); }
  PingSender(const PingSender&) = delete;
  PingSender& operator=(const PingSender&) = delete;
  void send() { ping_->finish(true); }

 private:
  std::shared_ptr<Ping> ping_;
};

enum class Wait { answered, closed, timed_out };

Wait wait_for(Ping& ping, std::chrono::milliseconds timeout) {
  std::unique_lock lock(ping.mutex);
  ping.cv.wait_for(lock, timeout, [&] { return ping.answered || ping.closed; });
  if (ping.answered) return Wait::answered;
  if (ping.closed) return Wait::closed;
  return Wait::timed_out;
}

std::uint64_t wall_millis() {
  const auto ms = qova::base::now().unix_millis();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t seconds_since(std::uint64_t ping_ms) {
  const auto now = wall_millis();
  return now > ping_ms ? (now - ping_ms) / 1000 : 0;
}

}  // namespace

// ---- GLib posting ------------------------------------------------------------

struct GlibMainPoster::Pending {
  std::mutex mutex;
  Task task;  // emptied when run or dropped
};

namespace {
gboolean run_pending(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<GlibMainPoster::Pending>*>(data);
  Task task;
  {
    std::lock_guard lock((*holder)->mutex);
    task = std::move((*holder)->task);
    (*holder)->task = nullptr;
  }
  if (task) task();
  return G_SOURCE_REMOVE;
}
void free_pending(gpointer data) { delete static_cast<std::shared_ptr<GlibMainPoster::Pending>*>(data); }
}  // namespace

bool GlibMainPoster::post(Task task) {
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;  // the task is destroyed with `pending`
    std::erase_if(pending_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
    pending_.push_back(pending);
  }
  // Always queued on the default context: g_main_context_invoke would run
  // the task right here on the calling thread whenever no thread owns the
  // context yet (before the run loop starts), answering for a main thread
  // that never ran it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, run_pending, new std::shared_ptr<Pending>(pending), free_pending);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

void GlibMainPoster::loop_ended() {
  std::vector<std::weak_ptr<Pending>> waiting;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    waiting.swap(pending_);
  }
  for (auto& w : waiting) {
    if (auto p = w.lock()) {
      Task dropped;
      {
        std::lock_guard lock(p->mutex);
        dropped = std::move(p->task);
        p->task = nullptr;
      }
      // `dropped` is destroyed here, outside the lock: its channel closes.
    }
  }
}

PostFn GlibMainPoster::as_post_fn() {
  return [this](Task task) { return post(std::move(task)); };
}

GlibMainPoster& main_poster() {
  static GlibMainPoster* poster = new GlibMainPoster();  // lives until exit
  return *poster;
}

// ---- the watchdog ------------------------------------------------------------

std::string sample_file_name(qova::base::Instant at) {
  const auto c = qova::base::to_civil_utc(at);
  return fmt::format("hang-{:04}{:02}{:02}T{:02}{:02}{:02}Z.txt", c.date.year, c.date.month, c.date.day, c.hour,
                     c.minute, c.second);
}

std::filesystem::path default_sampler() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / "qova-hang-sampler";
}

void spawn_hang_sample(const std::filesystem::path& sampler, pid_t pid, unsigned seconds,
                       const std::filesystem::path& sample_path) {
  if (sampler.empty()) return;
  qova::os::ChildCommand command{sampler.string(),
                                 {std::to_string(pid), std::to_string(seconds), "-file", sample_path.string()}};
  command.kill_on_drop = true;
  auto child = qova::os::Child::spawn(command);
  if (!child) return;
  // Where Yama restricts ptrace to ancestors, let this one child trace us.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(*child->id()), 0, 0, 0);
  // Past the limit the handle's drop kills the sampler's group.
  (void)child->wait(qova::rt::CancelToken::never(), qova::rt::deadline_after(std::chrono::seconds(seconds + 30)));
  ::prctl(PR_SET_PTRACER, 0UL, 0, 0, 0);
}

void run_loop(const PostFn& post, const std::filesystem::path& log_dir, const Options& options) {
  for (;;) {
    auto ping = std::make_shared<Ping>();
    const auto ping_ms = wall_millis();
    {
      auto sender = std::make_shared<PingSender>(ping);
      if (!post([sender] { sender->send(); })) return;
    }
    bool hung = false;
    for (;;) {
      const auto r = wait_for(*ping, options.answer_timeout);
      if (r == Wait::answered) break;
      if (r == Wait::closed) return;
      if (hung) continue;
      hung = true;
      native_log::send_direct("WARN", fmt::format("main thread unresponsive for {} s", seconds_since(ping_ms)));
      const auto path = log_dir / sample_file_name(qova::base::now());
      // The sample runs by itself while the watchdog goes on waiting.
      // Without a thread there is no sample this episode; the line stays.
      auto sampler = qova::rt::ServiceThread::start("hang-sample", [path, options](const qova::rt::CancelToken&) {
        error_tracking::guard_thread([&] {
          if (options.sample) {
            options.sample(::getpid(), path);
          } else {
            spawn_hang_sample(options.sampler.empty() ? default_sampler() : options.sampler, ::getpid(),
                              options.sample_seconds, path);
          }
        });
      });
      if (sampler) sampler->detach();
    }
    if (hung) native_log::send_direct("INFO", fmt::format("main thread recovered after {} s", seconds_since(ping_ms)));
    std::this_thread::sleep_for(options.pause);
  }
}

void start(PostFn post, const std::filesystem::path& log_dir, Options options) {
  // The watchdog outlives the run loop: it ends when the main thread's
  // poster closes, or with the process. Without a thread there is no
  // watchdog this run.
  auto watchdog = qova::rt::ServiceThread::start(
      "hang-watch",
      [post = std::move(post), dir = log_dir, options = std::move(options)](const qova::rt::CancelToken&) {
        error_tracking::guard_thread([&] { run_loop(post, dir, options); });
      });
  if (watchdog) watchdog->detach();
}

}  // namespace qova_desktop_app_lib::hang_watch
