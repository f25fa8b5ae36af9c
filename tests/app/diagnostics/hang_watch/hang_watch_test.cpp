#include "src/diagnostics/hang_watch/hang_watch.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/diagnostics/hang_report/analysis.h"
#include "src/diagnostics/native_log/native_log.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace hw = qova_desktop_app_lib::hang_watch;
namespace nl = qova_desktop_app_lib::native_log;
namespace hr = qova_desktop_app_lib::hang_report;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qova_desktop_app_lib {
// What the main thread is doing while it hangs; the sample must show it.
[[gnu::noinline]] void test_block_main_thread(std::chrono::milliseconds how_long) {
  std::this_thread::sleep_for(how_long);  // the hang under test
  asm volatile("" ::: "memory");          // no tail call: this frame stays on the stack
}
}  // namespace qova_desktop_app_lib

namespace {

using qova::testing::TempDir;
using qova::testing::wait_until;

using qova::testing::read_file;

// The file log is process-wide: one directory for the whole suite.
const fs::path& log_dir() {
  static const fs::path dir = [] {
    // Kept to the end of the process: the log writer holds its file open.
    static const auto* d = new TempDir("hang_watch_log");
    nl::init(d->path());
    return d->path();
  }();
  return dir;
}

// The watchdog's lines in the log (message part), once the writer thread has
// written what was logged so far: a marker logged last is in the file.
std::vector<std::string> watchdog_lines() {
  const fs::path log = log_dir() / "qova.log";  // the log runs from here on
  static int marks = 0;
  const std::string mark = "hang watch test mark " + std::to_string(++marks);
  nl::send_direct("INFO", mark);
  EXPECT_TRUE(wait_until([&] { return read_file(log).find(mark) != std::string::npos; }));
  std::vector<std::string> out;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);)
    if (line.find("main thread") != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

std::vector<fs::path> hang_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("hang-")) out.push_back(e.path());
  return out;
}

// A stand-in main loop on its own thread: runs posted tasks in order. It
// can refuse posts, drop what is queued unrun, and block right before the
// next ping (so the ping waits exactly as long as the block).
class FakeMain {
 public:
  FakeMain() : thread_([this] { run(); }) {}
  ~FakeMain() {
    std::deque<hw::Task> left;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      left.swap(tasks_);
    }
    cv_.notify_all();
    thread_.join();
  }
  hw::PostFn post_fn() {
    return [this](hw::Task t) {
      std::lock_guard lock(mutex_);
      if (refuse_) return false;
      ++posts_;
      if (dropping_) return true;  // taken, and destroyed unrun
      if (block_next_.count() > 0) {
        tasks_.push_back([d = block_next_] { qova_desktop_app_lib::test_block_main_thread(d); });
        block_next_ = {};
      }
      tasks_.push_back(std::move(t));
      cv_.notify_all();
      return true;
    };
  }
  void block_before_next_ping(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    block_next_ = d;
  }
  void refuse() {
    std::lock_guard lock(mutex_);
    refuse_ = true;
  }
  // Stops running tasks and destroys the queued ones unrun.
  void drop_everything() {
    std::deque<hw::Task> dropped;
    {
      std::lock_guard lock(mutex_);
      dropping_ = true;
      dropped.swap(tasks_);
    }
  }
  int posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (!dropping_ && !tasks_.empty()); });
      if (stop_) return;
      auto t = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      t();
      t = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<hw::Task> tasks_;
  bool stop_ = false, refuse_ = false, dropping_ = false;
  std::chrono::milliseconds block_next_{0};
  int posts_ = 0;
  std::thread thread_;
};

struct Samples {
  std::mutex mutex;
  std::vector<fs::path> paths;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return paths.size();
  }
};

hw::Options fast_options(Samples& samples) {
  hw::Options o;
  o.answer_timeout = 300ms;
  o.pause = 50ms;
  o.sample = [&samples](pid_t pid, const fs::path& path) {
    EXPECT_EQ(pid, ::getpid());
    std::lock_guard lock(samples.mutex);
    samples.paths.push_back(path);
  };
  return o;
}

// Runs the watchdog on its own thread; join() waits for it to end.
struct Watchdog {
  std::atomic<bool> ended{false};
  std::thread thread;
  Watchdog(hw::PostFn post, const fs::path& dir, hw::Options options)
      : thread([this, post = std::move(post), dir, options] {
          hw::run_loop(post, dir, options);
          ended = true;
        }) {}
  bool wait_ended(std::chrono::milliseconds limit) {
    return wait_until([&] { return ended.load(); }, limit);
  }
  ~Watchdog() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(HangWatch, SampleFileNameIsTheUtcTime) {
  EXPECT_EQ(hw::sample_file_name(qova::base::Instant{1767323045, 999'000'000}), "hang-20260102T030405Z.txt");
  EXPECT_EQ(hw::sample_file_name(qova::base::Instant{0, 0}), "hang-19700101T000000Z.txt");
  EXPECT_EQ(hw::default_sampler().filename(), "qova-hang-sampler");
  EXPECT_EQ(hw::default_sampler().parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(HangWatch, ShortBusySpellWritesNothing) {
  const auto before = watchdog_lines().size();
  Samples samples;
  FakeMain main;
  Watchdog dog(main.post_fn(), log_dir(), fast_options(samples));
  main.block_before_next_ping(200ms);  // under the 300 ms answer time-out
  // Three pings: the blocked one was answered and the watchdog moved on.
  ASSERT_TRUE(wait_until([&] { return main.posts() >= 3; }));
  main.refuse();
  ASSERT_TRUE(dog.wait_ended(2s));
  EXPECT_EQ(watchdog_lines().size(), before);
  EXPECT_EQ(samples.count(), 0u);
}

TEST(HangWatch, OneEpisodeGivesOneWarningOneSampleAndOneRecovery) {
  const auto before = watchdog_lines();
  Samples samples;
  FakeMain main;
  Watchdog dog(main.post_fn(), log_dir(), fast_options(samples));
  ASSERT_TRUE(wait_until([&] { return main.posts() >= 1; }));
  main.block_before_next_ping(2400ms);  // eight answer time-outs long
  // The blocked ping is the next post at the latest; the one after it comes
  // only once it was answered and the recovery logged.
  const int posted = main.posts();
  ASSERT_TRUE(wait_until([&] { return main.posts() >= posted + 2; }));
  main.refuse();
  ASSERT_TRUE(dog.wait_ended(2s));

  auto lines = watchdog_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN main thread unresponsive for 0 s",
                                             "INFO main thread recovered after 2 s"}));
  ASSERT_EQ(samples.count(), 1u);
  EXPECT_EQ(samples.paths[0].parent_path(), log_dir());
  EXPECT_TRUE(std::regex_match(samples.paths[0].filename().string(), std::regex(R"(hang-\d{8}T\d{6}Z\.txt)")));
}

TEST(HangWatch, EndsSilentlyWhenThePostIsRefusedOrTheTaskDropped) {
  const auto before = watchdog_lines().size();
  Samples samples;
  {
    FakeMain main;
    main.refuse();
    Watchdog dog(main.post_fn(), log_dir(), fast_options(samples));
    EXPECT_TRUE(dog.wait_ended(1s));
  }
  {
    FakeMain main;
    Watchdog dog(main.post_fn(), log_dir(), fast_options(samples));
    ASSERT_TRUE(wait_until([&] { return main.posts() >= 1; }));
    main.drop_everything();  // the loop ends with a ping still queued
    EXPECT_TRUE(dog.wait_ended(2s));
  }
  EXPECT_EQ(watchdog_lines().size(), before);
  EXPECT_EQ(samples.count(), 0u);
}

TEST(HangWatch, GlibPosterRunsTasksOnTheLoopAndRefusesAfterItEnded) {
  hw::GlibMainPoster poster;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id ran_on;
  std::thread poster_thread([&] {
    EXPECT_TRUE(poster.post([&] {
      ran_on = std::this_thread::get_id();
      g_main_loop_quit(loop);
    }));
  });
  g_main_loop_run(loop);
  poster_thread.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A watchdog whose ping is still queued when the loop ends stops at once.
  Samples samples;
  auto options = fast_options(samples);
  options.answer_timeout = 5s;
  Watchdog dog(poster.as_post_fn(), log_dir(), options);
  // Its first ping waits: nobody runs the loop.
  ASSERT_TRUE(wait_until([] { return g_main_context_pending(nullptr) != FALSE; }));
  poster.loop_ended();
  EXPECT_TRUE(dog.wait_ended(1s));
  EXPECT_FALSE(poster.post([] {}));
  EXPECT_EQ(samples.count(), 0u);
  // Drain what the default context still holds.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop);
}

TEST(HangSampler, RecordsTheBlockedMainThreadOfAnotherProcess) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qova_desktop_app_lib::test_block_main_thread(10s);
    ::_exit(0);
  }
  // Sampled once it sleeps in the blocking frame.
  ASSERT_TRUE(wait_until([&] {
    const auto stat = read_file("/proc/" + std::to_string(child) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end + 1, 3, " S ") == 0;
  }));
  const auto path = dir.path() / "hang-sample.txt";
  hw::spawn_hang_sample(QOVA_BUILT_SAMPLER, child, 1, path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  const auto text = read_file(path);
  ASSERT_NE(text.find("Call graph:"), std::string::npos) << text;
  const auto summary = hr::analyze_sample(text);
  ASSERT_TRUE(summary) << text;
  const auto& p = summary->path;
  EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](const hr::SampleFrame& f) {
    return f.function == "qova_desktop_app_lib::test_block_main_thread" && f.library == "test_app_hang_watch";
  })) << text;
  EXPECT_EQ(p.back().library, "libc.so.6") << text;
  EXPECT_GT(summary->culprit.count, 10u);
}

// The one real-time run: a GLib main loop blocked for 4 s writes nothing;
// blocked for 12 s it is reported after 5 s, sampled once by the real
// sampler and recovers after 12 s.
TEST(HangWatchRealTime, GlibLoopBlockedFor12Seconds) {
  TempDir dir;
  const auto before = watchdog_lines();
  hw::GlibMainPoster poster;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<int> posts{0};
  hw::PostFn post = [&](hw::Task ping) {
    const int n = ++posts;
    // Same priority, posted first: the block runs just before this ping.
    if (n == 2) poster.post([] { qova_desktop_app_lib::test_block_main_thread(4s); });
    if (n == 4) poster.post([] { qova_desktop_app_lib::test_block_main_thread(12s); });
    if (n == 6) poster.post([loop] { g_main_loop_quit(loop); });
    return poster.post(std::move(ping));
  };
  hw::Options options;
  options.pause = 200ms;  // the 5 s answer time-out and the 3 s sample are real
  options.sampler = QOVA_BUILT_SAMPLER;
  Watchdog dog(post, dir.path(), options);
  g_main_loop_run(loop);
  poster.loop_ended();
  ASSERT_TRUE(dog.wait_ended(6s));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop);

  auto lines = watchdog_lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN main thread unresponsive for 5 s",
                                             "INFO main thread recovered after 12 s"}));

  const auto files = hang_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const auto text = read_file(files[0]);
  const auto summary = hr::analyze_sample(text);
  ASSERT_TRUE(summary) << text;
  const auto& p = summary->path;
  EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](const hr::SampleFrame& f) {
    return f.function == "qova_desktop_app_lib::test_block_main_thread";
  })) << text;
  EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](const hr::SampleFrame& f) {
    return f.function.find("g_main_dispatch") != std::string::npos || f.function == "g_main_context_dispatch";
  })) << text;
}
