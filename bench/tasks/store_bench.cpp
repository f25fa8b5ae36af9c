// The task store beside its floors, in rounds that alternate ours and the
// floor:
//   write  one change to a store of 1,000 and of 10,000 tasks, answered
//          once it is on disk, beside a plain write+fsync of the same bytes
//          (open, write, fsync, close) in the same folder, and beside an
//          atomic replace of the same bytes (temp, fsync, rename, fsync of
//          the folder), the least a crash-safe write does;
//   list   the tasks_list answer of 10,000 tasks as the async pool makes it,
//          one change after the last write (informational: the page figure
//          is tasks_bench.py's);
//   burst  1,000 tasks due at once, from the engine's pass to the last
//          outcome on disk, against a loopback HTTP peer that answers at
//          once, beside the same 1,000 requests sent three at a time (the
//          run permits) straight to that peer. Each task must run exactly
//          once, or the bench fails.
//
//   tasks_store_bench [--runs N] [--quick] [--json]
// --json prints one line of JSON at the end (lists of ms per round).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/base/atomic_file.h"
#include "platform/base/fd.h"
#include "platform/base/json.h"
#include "src/scheduler/engine.h"
#include "src/scheduler/settings.h"

namespace sched = qova_desktop_app_lib::scheduler;
namespace base = qova::base;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A task as the web client makes them: a prompt of a few paragraphs, a
// daily rule and a last run with its summary.
sched::ScheduledTask sample_task(std::size_t i, const std::string& user, std::optional<std::string> next) {
  sched::ScheduledTask t;
  t.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  t.title = fmt::format("Weekly report number {}", i);
  t.prompt.reserve(700);
  while (t.prompt.size() < 300) t.prompt += "Summarise what changed in the project this week, with links. ";
  t.prompt.resize(300);
  t.agent_id = "agent-7f3c2a";
  t.org_id = "org-42";
  t.user_id = user;
  sched::RecurrenceRule rule;
  rule.freq = sched::Freq::daily;
  rule.at_time = "09:00";
  rule.tz = "Europe/Berlin";
  t.schedule = sched::Recurring{rule};
  if (next) t.next_run_at = sched::StoredInstant::read(std::move(*next));
  t.last_run = sched::LastRun{.at = "2026-12-01T08:00:00.123+00:00",
                              .status = "success",
                              .summary = std::string(160, 's'),
                              .thread_id = "task-" + t.id};
  t.run_count = 12;
  t.source = "chat";
  t.created_at = t.updated_at = "2026-11-01T10:00:00.456+00:00";
  return t;
}

fs::path fresh_dir(const fs::path& root, const std::string& name) {
  fs::path d = root / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::shared_ptr<sched::Store> store_of(const fs::path& dir, std::vector<sched::ScheduledTask> tasks) {
  const fs::path file = dir / "scheduled-tasks.json";
  auto text = sched::tasks_to_pretty_text(tasks);
  if (!base::write_file_atomic(file, text)) std::exit(2);
  return sched::Store::load(file);
}

// write: one change answered on disk; the floor: the same bytes written and fsynced.
void write_round(const fs::path& root, std::size_t n, std::vector<double>& ours, std::vector<double>& floor,
                 std::vector<double>& atomic, int samples) {
  std::vector<sched::ScheduledTask> tasks;
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(sample_task(i, "u", std::nullopt));
  const fs::path dir = fresh_dir(root, "write");
  auto store = store_of(dir, tasks);
  (void)store->persist();  // every entry's text is made once, as in a running app
  std::vector<double> o, f, a;
  for (int k = 0; k < samples; ++k) {
    auto t0 = Clock::now();
    auto r = store->patch(tasks[k % n].id, [k](sched::ScheduledTask& t) { t.title = fmt::format("edit {}", k); });
    if (!r || !*r) std::exit(3);
    o.push_back(ms_since(t0));

    std::string bytes = sched::tasks_to_pretty_text(store->all());
    t0 = Clock::now();
    int fd = ::open((dir / "plain.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !base::write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) std::exit(4);
    ::close(fd);
    f.push_back(ms_since(t0));

    t0 = Clock::now();
    if (!base::write_file_atomic(dir / "atomic.json", bytes)) std::exit(4);
    a.push_back(ms_since(t0));
  }
  ours.push_back(median(o));
  floor.push_back(median(f));
  atomic.push_back(median(a));
}

double list_round(const fs::path& root, std::size_t n) {
  std::vector<sched::ScheduledTask> tasks;
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(sample_task(i, "u", std::nullopt));
  auto store = store_of(fresh_dir(root, "list"), tasks);
  auto changed = store->patch(tasks[n / 2].id, [](sched::ScheduledTask& t) { t.title = "changed"; });
  if (!changed || !*changed) std::exit(3);
  auto t0 = Clock::now();
  // Its parts, copied once into one text as the answer is wherever it goes.
  std::string text = store->list_json().joined();
  const double ms = ms_since(t0);
  if (text.size() < n * 100) std::exit(5);
  return ms;
}

class Peer {
 public:
  Peer() {
    server_.Post(R"(/chat/stream/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++requests_[req.body.substr(req.body.find("task-"), 41)];
      }
      res.set_content("{\"type\":\"text-delta\",\"textDelta\":\"Done.\"}\n", "application/x-ndjson");
    });
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_tcp_nodelay(true);  // the answer at once, no Nagle stall
    server_.set_keep_alive_max_count(100000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::map<std::string, int> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

bool each_once(const std::map<std::string, int>& requests, std::size_t n) {
  if (requests.size() != n) return false;
  for (const auto& [id, count] : requests)
    if (count != 1) return false;
  return true;
}

double burst_round(const fs::path& root, std::size_t n, Peer& peer, const qova::net::HttpClient& client) {
  const fs::path dir = fresh_dir(root, "burst");
  const std::string due = sched::time_text(base::now().plus(std::chrono::seconds(-10)));
  std::vector<sched::ScheduledTask> tasks;
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(sample_task(i, "u", due));
  auto store = store_of(dir, tasks);
  sched::write_active_user(dir / sched::kActiveUserFileName, std::string("u"));

  std::mutex mutex;
  std::condition_variable cv;
  std::size_t completed = 0;
  sched::RunnerOptions ro;
  ro.store = store;
  ro.emit = [&](std::string_view event, const base::ordered_json&) {
    if (event != sched::kCompletedEvent) return;
    std::lock_guard lock(mutex);
    ++completed;
    cv.notify_all();
  };
  ro.client = client;
  ro.origins = sched::ApiOrigins{peer.origin(), peer.origin()};
  ro.local_zone = "UTC";
  ro.api_key = [] { return base::Result<std::string>("bench-key"); };
  auto runner = std::make_shared<sched::Runner>(std::move(ro));
  sched::EngineOptions eo;
  eo.store = store;
  eo.active_user_path = dir / sched::kActiveUserFileName;
  eo.runner = runner;
  eo.wake = std::make_shared<sched::SchedulerState>();
  eo.api_key = [](const qova::rt::CancelToken&) { return base::Result<std::string>("bench-key"); };
  sched::Engine engine(std::move(eo));

  auto t0 = Clock::now();
  engine.pass();
  {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return completed == n; })) std::exit(6);
  }
  const double ms = ms_since(t0);
  if (!each_once(peer.take(), n)) std::exit(7);
  auto on_disk = sched::tasks_from_text(*base::read_file(store->path(), 1 << 30));
  if (!on_disk) std::exit(8);
  for (const auto& t : *on_disk)
    if (t.run_count != 13) std::exit(8);  // 12 before, and this one run on disk
  return ms;
}

double burst_floor(std::size_t n, Peer& peer, const qova::net::HttpClient& client) {
  std::vector<sched::ScheduledTask> tasks;
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(sample_task(i, "u", std::nullopt));
  const sched::ApiOrigins origins{peer.origin(), peer.origin()};
  std::atomic<std::size_t> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < sched::kRunPermits; ++w)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < n;)
        if (!sched::run_task(client, origins, tasks[i], "bench-key", std::string("UTC"))) std::exit(9);
    });
  for (auto& t : threads) t.join();
  const double ms = ms_since(t0);
  if (!each_once(peer.take(), n)) std::exit(10);
  return ms;
}

std::string list_text(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += fmt::format("{}{:.3f}", i ? "," : "", v[i]);
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool quick = false, json = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (a == "--quick") quick = true;
    if (a == "--json") json = true;
  }
  char tmpl[] = "/tmp/qova-tasks-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::size_t big = quick ? 2000 : 10000, burst = quick ? 200 : 1000;
  const int samples = quick ? 3 : 9;
  Peer peer;
  qova::net::ClientOptions co;
  co.timeout = std::chrono::seconds(180);
  co.use_endpoint_network = false;
  auto client = qova::net::HttpClient::create(co);
  if (!client) return 1;

  std::map<std::string, std::vector<double>> out;
  for (int r = 0; r < runs; ++r) {
    write_round(root, 1000, out["write_1000_ms"], out["fsync_1000_ms"], out["atomic_1000_ms"], samples);
    write_round(root, big, out["write_big_ms"], out["fsync_big_ms"], out["atomic_big_ms"], samples);
    out["list_build_big_ms"].push_back(list_round(root, big));
    // Alternate which goes first.
    if (r % 2 == 0) {
      out["burst_ms"].push_back(burst_round(root, burst, peer, *client));
      out["burst_floor_ms"].push_back(burst_floor(burst, peer, *client));
    } else {
      out["burst_floor_ms"].push_back(burst_floor(burst, peer, *client));
      out["burst_ms"].push_back(burst_round(root, burst, peer, *client));
    }
    std::fprintf(stderr,
                 "[tasks] round %d: write 1k %.2f ms (fsync %.2f), write %zu %.2f ms (fsync %.2f), list build "
                 "%.1f ms, burst %zu %.0f ms (floor %.0f)\n",
                 r + 1, out["write_1000_ms"].back(), out["fsync_1000_ms"].back(), big, out["write_big_ms"].back(),
                 out["fsync_big_ms"].back(), out["list_build_big_ms"].back(), burst, out["burst_ms"].back(),
                 out["burst_floor_ms"].back());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (json) {
    std::string line = fmt::format("{{\"big\":{},\"burst\":{}", big, burst);
    for (const auto& [k, v] : out) line += fmt::format(",\"{}\":{}", k, list_text(v));
    std::printf("%s}\n", line.c_str());
  }
  return 0;
}
