/*
 * Asks the PulseAudio server which streams are recording and whether the default source is
 * running. Each query opens its own short-lived session on a private main loop, and one deadline
 * covers connecting and all requests made in it. Replies arrive through callbacks that run only
 * while the session waits, so they can fill the caller's local variables without locking. The
 * stream query joins three lists, sources, source outputs and clients, by their server indexes.
 * Picking out real microphone use is a separate step on the finished list, with no server contact.
 */
#include "platform/os/mic_users.h"

#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "platform/os/pulse_library.h"

namespace qova::os {
namespace {

using Clock = std::chrono::steady_clock;

// Called once Session found the library.
const pulse::Api& pa() { return *pulse::api(); }

// One blocking session with the server on a private main loop.
class Session {
 public:
  // Connects before returning. Any failure on the way just leaves ready_ false, so callers must
  // test ready() before using the context.
  explicit Session(std::chrono::milliseconds timeout) : deadline_(Clock::now() + timeout) {
    // Without libpulse no server can be reached.
    if (!pulse::api()) return;
    loop_ = pa().mainloop_new();
    if (!loop_) return;
    ctx_ = pa().context_new(pa().mainloop_get_api(loop_), "qova-mic-probe");
    if (!ctx_) return;
    // A null server name selects the default one, and NOAUTOSPAWN keeps a mere query from starting
    // a sound server.
    if (pa().context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    while (true) {
      auto state = pa().context_get_state(ctx_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      // A state that is no longer good means the connection failed or ended; an unsuccessful
      // iterate() means the deadline passed or the loop broke.
      if (!PA_CONTEXT_IS_GOOD(state) || !iterate()) return;
    }
  }
  ~Session() {
    // The context uses the loop's API, so it must go before the loop does. Either may be null
    // after a constructor that stopped early.
    if (ctx_) {
      pa().context_disconnect(ctx_);
      pa().context_unref(ctx_);
    }
    if (loop_) pa().mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return ctx_; }

  // Runs the loop until the operation is done; false on time-out or a lost
  // connection.
  bool wait(pa_operation* op) {
    // A null operation means the request could not even be issued. Otherwise this method takes
    // over the reference and drops it before returning.
    if (!op) return false;
    bool ok = true;
    while (pa().operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa().context_get_state(ctx_)) || !iterate()) {
        ok = false;
        // Cancelling ensures the callback no longer fires, as its user pointer refers to a local
        // variable of the function that is about to return.
        pa().operation_cancel(op);
        break;
      }
    }
    // An operation can also stop running because it was cancelled, for example when the context
    // disconnects.
    if (ok && pa().operation_get_state(op) != PA_OPERATION_DONE) ok = false;
    pa().operation_unref(op);
    return ok;
  }

 private:
  bool iterate() {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    // Each poll lasts at most 100 ms: with 250 ms left it waits up to 100 ms, then the remaining
    // time is computed afresh. The limit also keeps the value within int.
    if (pa().mainloop_prepare(loop_, static_cast<int>(std::min<long long>(left, 100'000))) < 0) return false;
    if (pa().mainloop_poll(loop_) < 0) return false;
    return pa().mainloop_dispatch(loop_) >= 0;
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

base::Error unreachable() { return base::Error("The sound server could not be reached."); }
base::Error unanswered() { return base::Error("The sound server did not answer."); }

std::optional<pid_t> pid_of(const pa_proplist* props) {
  if (!props) return std::nullopt;
  const char* text = pa().proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // The whole text must be a positive number: "1234" gives 1234, while "12ab" and "0" give
  // nothing.
  if (*end != '\0' || v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

base::Result<std::vector<RecordStream>> record_streams(std::chrono::milliseconds timeout) {
  Session s(timeout);
  if (!s.ready()) return std::unexpected(unreachable());

  struct Sources {
    std::set<std::uint32_t> monitors;
  } sources;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    // The end of a list, or an error, is signalled by a nonzero eol without an entry.
    if (eol || !info) return;
    // Only sources that replay a sink's output have a valid monitor_of_sink; real inputs carry
    // PA_INVALID_INDEX.
    if (info->monitor_of_sink != PA_INVALID_INDEX) static_cast<Sources*>(user)->monitors.insert(info->index);
  };
  if (!s.wait(pa().context_get_source_info_list(s.context(), on_source, &sources)))
    return std::unexpected(unanswered());

  struct Collected {
    std::vector<RecordStream> streams;
    // Parallel to `streams`: element i of each vector belongs to the same stream, so the three
    // must be appended to together.
    std::vector<std::uint32_t> source_index;
    std::vector<std::uint32_t> client_index;
  } got;
  auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
    if (eol || !info) return;
    auto& c = *static_cast<Collected*>(user);
    RecordStream r;
    r.index = info->index;
    r.has_client = info->client != PA_INVALID_INDEX;
    r.pid = pid_of(info->proplist);
    if (const char* n = pa().proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME)) r.application_name = n;
    r.corked = info->corked != 0;
    // Volume meters ask for peak detection; the server then resamples
    // with its "peaks" method.
    r.level_meter = info->resample_method && std::string_view(info->resample_method) == "peaks";
    c.streams.push_back(std::move(r));
    c.source_index.push_back(info->source);
    c.client_index.push_back(info->client);
  };
  if (!s.wait(pa().context_get_source_output_info_list(s.context(), on_output, &got)))
    return std::unexpected(unanswered());

  // A stream reading from a monitor source records what the machine plays, not a microphone.
  for (std::size_t i = 0; i < got.streams.size(); ++i)
    got.streams[i].reads_monitor = sources.monitors.count(got.source_index[i]) > 0;

  // The client's own properties name the process when the stream does not.
  std::map<std::uint32_t, pid_t> client_pids;
  auto on_client = [](pa_context*, const pa_client_info* info, int eol, void* user) {
    if (eol || !info) return;
    if (auto pid = pid_of(info->proplist)) (*static_cast<std::map<std::uint32_t, pid_t>*>(user))[info->index] = *pid;
  };
  if (!s.wait(pa().context_get_client_info_list(s.context(), on_client, &client_pids)))
    return std::unexpected(unanswered());
  for (std::size_t i = 0; i < got.streams.size(); ++i) {
    auto& r = got.streams[i];
    // The process id given by the stream itself wins over its client's; if neither has one, it
    // stays empty.
    if (r.pid) continue;
    if (auto it = client_pids.find(got.client_index[i]); it != client_pids.end()) r.pid = it->second;
  }
  return got.streams;
}

std::vector<RecordStream> microphone_users(const std::vector<RecordStream>& streams, pid_t own_pid) {
  std::vector<RecordStream> out;
  for (const auto& r : streams) {
    // Dropped are streams without a client, paused ones, recordings of playback and level meters.
    if (!r.has_client || r.corked || r.reads_monitor || r.level_meter) continue;
    // A stream with an unknown process id is kept, since it cannot be shown to be our own. With
    // own_pid 100, pids 100, 200 and none leave the last two.
    if (r.pid && *r.pid == own_pid) continue;
    out.push_back(r);
  }
  return out;
}

base::Result<std::optional<bool>> default_source_running(std::chrono::milliseconds timeout) {
  Session s(timeout);
  if (!s.ready()) return std::unexpected(unreachable());
  std::string name;
  auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
    // The name is copied because `info` is valid only during the callback.
    if (info && info->default_source_name) *static_cast<std::string*>(user) = info->default_source_name;
  };
  if (!s.wait(pa().context_get_server_info(s.context(), on_server, &name))) return std::unexpected(unanswered());
  // An empty optional means the state is unknown, which is different from a known source that is
  // not running.
  if (name.empty()) return std::optional<bool>{};
  struct Found {
    bool seen = false;
    bool running = false;
  } found;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol || !info) return;
    auto& f = *static_cast<Found*>(user);
    f.seen = true;
    f.running = info->state == PA_SOURCE_RUNNING;
  };
  // An unknown name or a lookup that does not finish also gives an empty optional; only failing to
  // connect or to get the server info is an error.
  if (!s.wait(pa().context_get_source_info_by_name(s.context(), name.c_str(), on_source, &found)))
    return std::optional<bool>{};
  if (!found.seen) return std::optional<bool>{};
  return std::optional<bool>(found.running);
}

}  // namespace qova::os
