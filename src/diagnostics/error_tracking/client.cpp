/*
 * Turns events, messages and exceptions into scrubbed envelopes and posts them to the ingest named
 * by a DSN. init parses the DSN, builds a Client, binds it process-wide and returns a Guard that
 * later unbinds and closes it; the free functions find the client through that binding.
 * Client::capture_event prepares and queues an event on the calling thread, while State::run sends
 * one envelope at a time on another. Both meet in State under one mutex, where rising sequence
 * numbers tell flush and close when earlier envelopes are finished. The crash helpers feed
 * exceptions into the same path.
 */
#include "src/diagnostics/error_tracking/client.h"

#include "platform/rt/blocking.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/base/uuid.h"
#include "platform/net/endpoints.h"
#include "platform/rt/cancel.h"
#include "platform/rt/service_thread.h"
#include "src/diagnostics/error_tracking/demangle.h"
#include "src/diagnostics/error_tracking/redact.h"
#include "src/diagnostics/error_tracking/telemetry.h"

namespace qova_desktop_app_lib::error_tracking {

using qova::base::fail;
using qova::base::Result;

// ---- DSN ---------------------------------------------------------------------

namespace {

bool all_of(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

Result<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("The error-report DSN has no scheme.");
  d.scheme = std::string(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // The @ has to come before the first slash: in "host/a@b" it belongs to the path and marks no
  // key.
  if (at == std::string_view::npos || (slash != std::string_view::npos && at > slash))
    return fail("The error-report DSN has no public key.");
  auto key = rest.substr(0, at);
  if (auto colon = key.find(':'); colon != std::string_view::npos) key = key.substr(0, colon);
  if (!all_of(key, [](int c) { return std::isalnum(c); }))
    return fail("The error-report DSN's public key is not made of letters and digits.");
  d.public_key = std::string(key);
  rest = rest.substr(at + 1);
  slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("The error-report DSN has no project id.");
  auto hostport = rest.substr(0, slash);
  auto path = rest.substr(slash);  // begins with '/'
  // Host, with an optional port; IPv6 hosts are bracketed.
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("The error-report DSN's host is malformed.");
    host = hostport.substr(0, close + 1);
    auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("The error-report DSN's host is malformed.");
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t?#@") != std::string_view::npos)
    return fail("The error-report DSN's host is malformed.");
  d.host = std::string(host);
  if (!port.empty() || hostport.find(':') != std::string_view::npos) {
    if (!all_of(port, [](int c) { return std::isdigit(c); }) || port.size() > 5)
      return fail("The error-report DSN's port is not a number.");
    // At most five digits get here, so stoul cannot overflow: 99999 converts and is then refused
    // by the range check.
    unsigned long p = std::stoul(std::string(port));
    if (p == 0 || p > 65535) return fail("The error-report DSN's port is out of range.");
    d.port = static_cast<std::uint16_t>(p);
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "/pre/42/" is "/pre/42", which gives project "42" and path "/pre";
  // "/42" gives an empty path. A lone "/" leaves an empty project id, which all_of refuses.
  auto last = path.rfind('/');
  auto project = path.substr(last + 1);
  if (!all_of(project, [](int c) { return std::isdigit(c); }))
    return fail("The error-report DSN's project id is not a number.");
  d.project_id = std::string(project);
  d.path = std::string(path.substr(0, last));
  if (path.find_first_of("?#") != std::string_view::npos) return fail("The error-report DSN's path is malformed.");
  if (d.scheme != "https" && !(d.scheme == "http" && is_loopback_host(d.host)))
    return fail("The error-report DSN must use https.");
  return d;
}

std::string Dsn::envelope_url() const {
  std::string origin = scheme + "://" + host;
  if (port) origin += fmt::format(":{}", *port);
  return origin + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::to_string() const {
  std::string s = scheme + "://" + public_key + "@" + host;
  if (port) s += fmt::format(":{}", *port);
  return s + path + "/" + project_id;
}

// ---- before-send hook --------------------------------------------------------

Event scrub_event(Event event) { return scrub_event_with(std::move(event), telemetry()); }

Event scrub_event_with(Event event, const Telemetry& telemetry) {
  event.environment = telemetry.environment_name();
  // Without a stored user, the user and tags already on the event stay as they are.
  if (auto user = telemetry.user()) {
    Json u = Json::object();
    u["id"] = user->user_id;
    if (user->email_hash) u["email_hash"] = *user->email_hash;
    event.user = std::move(u);
    if (user->org_id) event.tags["orgId"] = *user->org_id;
  }
  if (event.message) event.message = redact(*event.message);
  for (auto& x : event.exceptions)
    if (x.value) x.value = redact(*x.value);
  for (auto& b : event.breadcrumbs)
    if (b.message) b.message = redact(*b.message);
  return event;
}

// ---- stacks ------------------------------------------------------------------

namespace {

std::string readable(const char* name) { return demangle_short(name).value_or(name); }

std::string demangle_type(const char* name) {
  int status = 0;
  // The result is a malloc'ed buffer that the caller must free, or null on failure, and then the
  // mangled name is used. For example, "St13runtime_error" becomes "std::runtime_error".
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (!d) return name;
  std::string s(d);
  std::free(d);
  return s;
}

std::string base_name(const char* path) {
  std::string_view p(path ? path : "");
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// backtrace lists the innermost frame first, so the loop runs backwards. With n = 10 and skip = 2
// it keeps indexes 9 down to 3; if n is not above 1 + skip the result is empty. A stack deeper
// than 128 loses its outermost frames.
std::vector<Frame> current_stack(int skip) {
  void* addrs[128];
  int n = ::backtrace(addrs, 128);
  std::vector<Frame> frames;
  for (int i = n - 1; i >= 1 + skip; --i) {  // frame 0 is current_stack itself
    Frame f;
    f.instruction_addr = reinterpret_cast<std::uintptr_t>(addrs[i]);
    Dl_info info{};
    if (::dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname) f.function = readable(info.dli_sname);
      if (info.dli_fname) {
        f.package = base_name(info.dli_fname);
        f.in_app = *f.package == "qova-desktop-app";
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

// ---- client ------------------------------------------------------------------

namespace {

Json default_contexts() {
  Json c = Json::object();
  utsname u{};
  if (::uname(&u) == 0) {
    c["os"] = Json{{"name", u.sysname}, {"kernel_version", u.release}, {"version", u.release}};
    c["device"] = Json{{"arch", u.machine}};
  }
  c["runtime"] = Json{{"name", "libstdc++"}, {"version", __VERSION__}};
  return c;
}

}  // namespace

// Shared by the Client and the sender thread. The mutex guards queue, next_seq, inflight, failed,
// crumbs, closed and stop. The DSN, options, auth header and contexts are settled before the
// thread starts and are read without it.
struct Client::State {
  Dsn dsn;
  qova::net::HttpClient http;
  ClientOptions options;
  std::string auth_header;
  Json contexts = default_contexts();

  std::mutex mutex;
  std::condition_variable cv;                               // the sender's wake-up and the flushers' progress
  std::deque<std::pair<std::uint64_t, std::string>> queue;  // (sequence, envelope)
  // Starts at 1 because 0 in inflight means nothing is being sent. A flush before the first
  // capture waits for sequences up to 0 and is done at once.
  std::uint64_t next_seq = 1;
  std::uint64_t inflight = 0;      // sequence being sent, 0 when none
  std::set<std::uint64_t> failed;  // sequences not delivered, until a flush saw them
  std::deque<Breadcrumb> crumbs;
  bool closed = false;  // no more captures
  bool stop = false;    // the sender ends
  qova::rt::CancelToken cancel;
  qova::rt::ServiceThread sender;  // stopped and joined by close()

  State(Dsn d, qova::net::HttpClient h, ClientOptions o)
      : dsn(std::move(d)), http(std::move(h)), options(std::move(o)) {
    auth_header =
        fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=qova.native/{}", dsn.public_key, kRelease);
  }

  // Done: nothing at or below `seq` is queued or in flight.
  bool done_upto(std::uint64_t seq) const {
    if (inflight != 0 && inflight <= seq) return false;
    // Sequences are queued in rising order, so the front is the lowest: for seq = 5, a front of 6
    // means done and a front of 5 does not. The caller must hold the mutex.
    return queue.empty() || queue.front().first > seq;
  }

  bool deliver(const std::string& body) {
    auto req = qova::net::Request::post(dsn.envelope_url(), qova::net::BytesBody{body, "application/x-sentry-envelope"})
                   .secret_header("X-Sentry-Auth", auth_header)
                   .with_timeout(options.request_timeout);
    // Each envelope gets one attempt; run records a failure and does not queue it again. The token
    // lets close cut short a request in progress.
    auto res = http.send(std::move(req), cancel);
    return res && res->ok();
  }

  static void run(const std::shared_ptr<State>& self) {
    for (;;) {
      std::pair<std::uint64_t, std::string> item;
      {
        std::unique_lock lock(self->mutex);
        self->cv.wait(lock, [&] { return self->stop || !self->queue.empty(); });
        // Stop is checked before the queue, so envelopes left after a timed-out close are not
        // sent. They go into failed so that a flush waiting for them wakes, finds the queue empty
        // and still answers false.
        if (self->stop) {
          for (auto& q : self->queue) self->failed.insert(q.first);
          self->queue.clear();
          self->cv.notify_all();
          return;
        }
        item = std::move(self->queue.front());
        self->queue.pop_front();
        // Leaving the queue and being marked in flight happen under one lock; otherwise done_upto
        // could find the envelope in neither place and call it finished.
        self->inflight = item.first;
      }
      bool ok = self->deliver(item.second);
      {
        std::lock_guard lock(self->mutex);
        self->inflight = 0;
        if (!ok) self->failed.insert(item.first);
      }
      self->cv.notify_all();
    }
  }
};

Client::Client(Dsn dsn, qova::net::HttpClient http, ClientOptions options)
    : state_(std::make_shared<State>(std::move(dsn), std::move(http), std::move(options))) {
  if (state_->options.environment.empty()) state_->options.environment = environment_name();
  auto st = state_;
  // The thread holds its own reference to State, so the data stays valid until run returns, even
  // if the Client is gone by then.
  auto sender = qova::rt::ServiceThread::start("error-send", [st](const qova::rt::CancelToken&) { State::run(st); });
  if (!sender)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), sender.error().message);
  state_->sender = std::move(*sender);
}

Client::~Client() { close(state_->options.shutdown_timeout); }

const Dsn& Client::dsn() const { return state_->dsn; }
const ClientOptions& Client::options() const { return state_->options; }

void Client::add_breadcrumb(Breadcrumb crumb) {
  std::lock_guard lock(state_->mutex);
  if (state_->options.max_breadcrumbs == 0) return;
  // The oldest crumbs go first: with a limit of 100, the 101st pushes out the first.
  state_->crumbs.push_back(std::move(crumb));
  while (state_->crumbs.size() > state_->options.max_breadcrumbs) state_->crumbs.pop_front();
}

std::string Client::capture_event(Event event) {
  auto& st = *state_;
  if (event.event_id.empty()) event.event_id = qova::base::Uuid::v4().to_simple();
  if (!event.timestamp) event.timestamp = qova::base::now();
  if (!event.release) event.release = st.options.release;
  if (!event.environment) event.environment = st.options.environment;
  for (const auto& [k, v] : st.contexts.items())
    if (!event.contexts.contains(k)) event.contexts[k] = v;
  // Without inlining, skip 2 leaves out current_stack, this method and its direct caller, which is
  // the free capture_event for reports made through the bound client.
  if (st.options.attach_stacktrace && !event.has_stacktrace()) event.thread_frames = current_stack(2);
  {
    std::lock_guard lock(st.mutex);
    if (st.closed) return {};
    if (event.breadcrumbs.empty()) event.breadcrumbs.assign(st.crumbs.begin(), st.crumbs.end());
  }
  // The hook runs with the mutex free, so it can add a breadcrumb to this client without deadlock.
  if (st.options.before_send) event = st.options.before_send(std::move(event));

  const std::string payload = qova::base::dump(to_json(event));
  Json header = Json::object();
  header["event_id"] = event.event_id;
  header["dsn"] = st.dsn.to_string();
  header["sent_at"] = qova::base::format_rfc3339(qova::base::now(), qova::base::FractionDigits::Milli);
  Json item = Json::object();
  item["type"] = "event";
  item["length"] = payload.size();
  item["content_type"] = "application/json";
  std::string body = qova::base::dump(header) + "\n" + qova::base::dump(item) + "\n" + payload + "\n";

  {
    std::lock_guard lock(st.mutex);
    // Checked a second time because close may have run while the lock was free for the hook and
    // the serialising.
    if (st.closed) return {};
    const auto seq = st.next_seq++;
    // A full queue drops the new envelope, not an older one, and the event id is still returned.
    // The envelope in flight does not count towards the limit.
    if (st.queue.size() >= st.options.max_queued) {
      st.failed.insert(seq);  // dropped: a flush must not call it delivered
    } else {
      st.queue.emplace_back(seq, std::move(body));
    }
  }
  // The sender and waiting flushers share one condition variable; notify_one could wake a flusher
  // and leave the sender asleep.
  st.cv.notify_all();
  return event.event_id;
}

bool Client::flush(std::chrono::milliseconds timeout) {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  // Only earlier captures count: with next_seq = 8 this waits for 1 to 7, and later ones cannot
  // prolong it.
  const std::uint64_t upto = st.next_seq - 1;
  const bool drained = st.cv.wait_for(lock, timeout, [&] { return st.done_upto(upto); });
  bool ok = drained;
  // Failures are erased once reported, so each one is told to a single flush. After a time-out the
  // answer is false even if the sender delivers the rest later.
  for (auto it = st.failed.begin(); it != st.failed.end() && *it <= upto;) {
    ok = false;
    it = st.failed.erase(it);
  }
  return ok;
}

void Client::close(std::chrono::milliseconds timeout) {
  auto& st = *state_;
  {
    std::unique_lock lock(st.mutex);
    if (st.stop) return;
    // Set before the wait so that no new sequence is handed out meanwhile and the drain target
    // stays fixed.
    st.closed = true;
    st.cv.wait_for(lock, timeout, [&] { return st.done_upto(st.next_seq - 1); });
    st.stop = true;
  }
  st.cv.notify_all();
  // stop is already set here, so when the cancelled request returns, the sender ends instead of
  // taking the next envelope.
  st.cancel.cancel();
  st.sender.stop_and_join();  // from the sender itself, it lets the thread end alone
}

// ---- the process's client ----------------------------------------------------

namespace {
std::mutex g_hub_mutex;
std::shared_ptr<Client> g_client;
}  // namespace

void bind_client(std::shared_ptr<Client> client) {
  std::lock_guard lock(g_hub_mutex);
  g_client = std::move(client);
}

std::shared_ptr<Client> bound_client() {
  std::lock_guard lock(g_hub_mutex);
  return g_client;
}

bool is_bound() { return bound_client() != nullptr; }

std::string capture_event(Event event) {
  auto c = bound_client();
  return c ? c->capture_event(std::move(event)) : std::string();
}

std::string capture_message(std::string message, Level level) {
  Event e;
  e.level = level;
  e.message = std::move(message);
  return capture_event(std::move(e));
}

void add_breadcrumb(std::string category, std::string message, Level level) {
  if (auto c = bound_client())
    c->add_breadcrumb(Breadcrumb{qova::base::now(), std::move(category), std::move(message), level});
}

bool flush(std::chrono::milliseconds timeout) {
  auto c = bound_client();
  return c ? c->flush(timeout) : true;
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() {
  if (!client_) return;
  {
    std::lock_guard lock(g_hub_mutex);
    // A client bound by a later init stays bound.
    if (g_client == client_) g_client.reset();
  }
  // The hub lock is free by now, because close can wait for seconds and would hold up other
  // threads' captures. Dropping the reference alone would not do: another thread may still share
  // the client and delay its destructor.
  client_->close(client_->options().shutdown_timeout);
  client_.reset();
}

Guard init() { return init(qova::net::endpoints().error_report_dsn); }

Guard init(std::string_view dsn_text, std::optional<qova::net::HttpClient> http, ClientOptions options) {
  // Both hooks are installed even when reporting stays off; with no client bound, their captures
  // do nothing.
  install_terminate_handler();
  // Bodies on the blocking pool that throw are answered with their
  // sentence there; the exception itself is reported from here.
  qova::rt::set_failure_reporter([](std::string_view where) { report_caught(where); });
  if (dsn_text.empty()) return Guard();
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) {
    std::fprintf(stderr, "[error_tracking] %s Error reports are off.\n", dsn.error().message.c_str());
    return Guard();
  }
  if (!http) {
    auto made = qova::net::HttpClient::create();
    if (!made) {
      std::fprintf(stderr, "[error_tracking] %s Error reports are off.\n", made.error().message.c_str());
      return Guard();
    }
    http = std::move(*made);
  }
  auto client = std::make_shared<Client>(std::move(*dsn), std::move(*http), std::move(options));
  bind_client(client);
  return Guard(std::move(client));
}

// ---- crashes -----------------------------------------------------------------

Event exception_event(std::exception_ptr error, std::string_view mechanism, bool handled) {
  Exception x;
  x.mechanism = Mechanism{std::string(mechanism), handled};
  if (error) {
    try {
      // Rethrowing gives access to what the pointer holds. A runtime_error yields its dynamic type
      // and what(); a thrown 42 lands in the second catch and yields type "int" with no value.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      x.type = demangle_type(typeid(e).name());
      x.value = e.what();
    } catch (...) {
      auto* t = abi::__cxa_current_exception_type();
      x.type = t ? demangle_type(t->name()) : "unknown exception";
    }
  } else {
    x.type = "std::terminate";
    x.value = "terminate called without an active exception";
  }
  // This is the stack at the time of this call; for an exception already caught, the frames that
  // threw it have been unwound.
  x.frames = current_stack(1);
  Event e;
  e.level = Level::Error;
  e.exceptions.push_back(std::move(x));
  return e;
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_terminating{false};
std::once_flag g_terminate_once;

[[noreturn]] void on_terminate() {
  // Only the first entry reports. A second terminate, from another thread or from the reporting
  // itself, goes straight to the previous handler instead of looping.
  if (!g_terminating.exchange(true)) {
    try {
      Event e = exception_event(std::current_exception(), "terminate", false);
      e.level = Level::Fatal;
      capture_event(std::move(e));
      flush(std::chrono::seconds(2));
    } catch (...) {
    }
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}
}  // namespace

void install_terminate_handler() {
  // A second set_terminate would give back on_terminate as the previous handler, which would then
  // call itself without end.
  std::call_once(g_terminate_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

void report_caught(std::string_view mechanism) {
  try {
    capture_event(exception_event(std::current_exception(), mechanism, true));
  } catch (...) {
  }
}

bool guard_thread(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    // Building or queuing the event can throw too, for example when memory runs out; the inner
    // catch keeps that from escaping the thread body.
    try {
      capture_event(exception_event(std::current_exception(), "thread_guard", false));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace qova_desktop_app_lib::error_tracking
