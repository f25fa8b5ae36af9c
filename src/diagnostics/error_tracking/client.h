#pragma once
// The error-report client: a small Sentry-protocol client of our own over
// the HTTP layer. Events pass the before-send hook (`scrub_event`), become
// envelopes and are POSTed to the ingest by one sender thread. One client
// is bound process-wide by `init`; without a DSN no client is bound and
// every capture is a no-op.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "src/diagnostics/error_tracking/event.h"

namespace qova_desktop_app_lib::error_tracking {

inline constexpr std::string_view kRelease = "0.88.17";

// "https://<public key>@<host>[:<port>][/<path>]/<project id>".
struct Dsn {
  std::string scheme;      // "https" ("http" only for loopback hosts)
  std::string public_key;  // ASCII letters and digits
  std::string host;        // as written, brackets kept for IPv6
  std::optional<std::uint16_t> port;
  std::string path;        // "" or "/prefix", no trailing slash
  std::string project_id;  // decimal digits

  // "{scheme}://{host}[:{port}]{path}/api/{project}/envelope/"
  std::string envelope_url() const;
  // The DSN text again (envelope header "dsn").
  std::string to_string() const;
};
qova::base::Result<Dsn> parse_dsn(std::string_view text);

class Telemetry;

// The before-send hook: sets the environment from the telemetry's
// development mode, attaches its stored user (id and "email_hash"; tag
// "orgId"), redacts the message, every exception value and every breadcrumb
// message. Never drops. scrub_event reads the application's
// telemetry (telemetry.h).
Event scrub_event(Event event);
Event scrub_event_with(Event event, const Telemetry& telemetry);

struct ClientOptions {
  std::string release{kRelease};
  std::string environment;  // empty: the telemetry's when the client starts
  std::size_t max_breadcrumbs = 100;
  std::size_t max_queued = 64;  // envelopes waiting for the sender
  bool attach_stacktrace = true;
  std::chrono::milliseconds shutdown_timeout{2000};
  std::chrono::milliseconds request_timeout{10'000};
  std::function<Event(Event)> before_send = scrub_event;
};

class Client {
 public:
  Client(Dsn dsn, qova::net::HttpClient http, ClientOptions options = {});
  ~Client();  // close(shutdown_timeout)
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills the defaults (id, time, release, environment, contexts,
  // breadcrumbs, the current stack), runs the before-send hook and queues
  // the envelope. Answers the event id. Never blocks on the network.
  std::string capture_event(Event event);
  void add_breadcrumb(Breadcrumb crumb);

  // True only when every envelope queued before the call got a 2xx answer
  // from the ingest within `timeout`; a 429, a 5xx, no answer, or an
  // envelope dropped because the queue was full make it false.
  bool flush(std::chrono::milliseconds timeout);

  // Waits up to `timeout` for the queue to drain, then stops the sender.
  // Later captures are dropped. Idempotent.
  void close(std::chrono::milliseconds timeout);

  const Dsn& dsn() const;
  const ClientOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// ---- the process's client --------------------------------------------------

void bind_client(std::shared_ptr<Client> client);  // empty: unbind
std::shared_ptr<Client> bound_client();
bool is_bound();

// Through the bound client; without one they do nothing (capture answers "").
std::string capture_event(Event event);
std::string capture_message(std::string message, Level level = Level::Error);
void add_breadcrumb(std::string category, std::string message, Level level = Level::Info);
// True when no client is bound (nothing to deliver), else Client::flush.
bool flush(std::chrono::milliseconds timeout);

// Holds the bound client; releasing it unbinds and closes the client
// (waiting at most the 2 s shutdown time-out).
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Guard(Guard&& other) noexcept : client_(std::move(other.client_)) {}
  Guard& operator=(Guard&& other) noexcept;
  ~Guard();
  bool active() const { return client_ != nullptr; }

 private:
  void release();
  std::shared_ptr<Client> client_;
};

// Starts error reporting with the DSN build setting (the process endpoints'
// `error_report_dsn`). An empty DSN binds no client; a malformed one binds
// none and prints one "[error_tracking] " line on stderr. Also installs the
// terminate handler.
Guard init();
Guard init(std::string_view dsn, std::optional<qova::net::HttpClient> http = std::nullopt, ClientOptions options = {});

// ---- crashes ---------------------------------------------------------------

// Reports an uncaught exception (or a bare std::terminate) as a fatal event,
// flushes for up to 2 s and then hands over to the previous handler.
void install_terminate_handler();

// The event an exception becomes: type = its demangled type name, value =
// what() for std::exception, mechanism {type, handled}.
Event exception_event(std::exception_ptr error, std::string_view mechanism, bool handled);

// Runs `body`, reporting an exception that escapes it (mechanism
// "thread_guard", not handled) instead of letting it terminate the process.
// Answers whether the body returned normally.
bool guard_thread(const std::function<void()>& body);

// From inside a catch block: reports the exception being handled (mechanism
// `mechanism`, handled) through the bound client and its scrubbing. Never
// throws; without a client it does nothing.
void report_caught(std::string_view mechanism);

// The calling thread's stack, innermost frames dropped up to the caller,
// outermost caller first.
std::vector<Frame> current_stack(int skip = 0);

}  // namespace qova_desktop_app_lib::error_tracking
