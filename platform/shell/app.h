#pragma once
// The application shell as the rest of the program sees it: windows and
// their webviews by label, events to the pages, run-on-main, managed state,
// the hooks of the run loop and the page bridge, plugin commands and the
// per-window capabilities that gate them.
//
// Two backends implement `App`: gtk/ (GTK3 + WebKitGTK, the application)
// and headless/ (unit tests: records events, runs main-thread posts on a
// loop the test drives).
//
// Threading contract:
//  - `emit`, `emit_to`, `run_on_main`, `on_main_thread`, `state`, `manage`
//    and `Responder` may be used from any thread.
//  - Everything else (windows, hooks, plugin registration) is main-thread
//    only; the GTK backend checks it and refuses with an error otherwise.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/arg_reader.h"
#include "platform/base/error.h"
#include "platform/base/json_text.h"
#include "platform/base/raw_body.h"
#include "platform/shell/app_gate.h"
#include "platform/shell/capabilities.h"
#include "platform/shell/reply.h"
#include "platform/shell/state_map.h"

namespace qova::shell {

using Json = nlohmann::ordered_json;
using qova::base::Error;
using qova::base::Result;

// ---------------------------------------------------------------- windows

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
struct Monitor {
  std::string name;
  Position position;       // logical pixels
  Size size;               // logical pixels
  Position work_position;  // the area not covered by panels
  Size work_size;
  double scale_factor = 1.0;
};

class App;

// A rectangle of a webview's visible area in the view's logical pixels.
struct ViewArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Codes of a failed webview snapshot.
inline constexpr std::string_view kSnapshotUnsupported = "SNAPSHOT_UNSUPPORTED";  // message: why
inline constexpr std::string_view kSnapshotFailed = "SNAPSHOT_FAILED";  // message: the engine's text, may be empty
inline constexpr std::string_view kSnapshotNoImage = "SNAPSHOT_NO_IMAGE";
inline constexpr std::string_view kSnapshotUnreadable = "SNAPSHOT_UNREADABLE";
inline constexpr std::string_view kSnapshotEncode = "SNAPSHOT_ENCODE";
// PNG bytes, or an Error with one of the codes above.
using SnapshotDone = std::function<void(Result<std::vector<std::uint8_t>>)>;

// Everything needed to build one window and its webview. Fields left alone
// keep the shell's defaults.
struct WindowConfig {
  std::string label;
  // A path of the embedded web client ("index.html", "launcher.html") or an
  // absolute URL of the app origin.
  std::string url = "index.html";
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  std::optional<Position> position;  // none: the window manager decides
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // focused at creation
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool drag_drop = true;  // file drag-and-drop into the webview
  bool autofill = true;
  // New-window requests of this webview (window.open, target=_blank). The
  // shell never creates a window for them; it hands the URL here and
  // denies. Runs on the main thread.
  std::function<void(App& app, const std::string& url)> on_new_window;
};

// One window with its webview. Handles stay valid after the window is
// destroyed; calls then fail with "window {label} is gone".
// All members: main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual bool alive() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> close() = 0;    // as if the user closed it (close hooks run)
  virtual Result<void> destroy() = 0;  // no close hooks

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;

  virtual Result<Size> inner_size() const = 0;  // logical pixels
  virtual Result<Size> outer_size() const = 0;
  virtual Result<Position> outer_position() const = 0;
  virtual Result<void> set_size(Size size) = 0;
  virtual Result<void> set_min_size(std::optional<Size> size) = 0;
  virtual Result<void> set_position(Position position) = 0;
  virtual Result<void> set_title(std::string_view title) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> set_visible_on_all_workspaces(bool on) = 0;
  virtual Result<void> set_skip_taskbar(bool on) = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<Monitor> current_monitor() const = 0;

  // The webview.
  virtual Result<std::string> url() const = 0;
  virtual Result<void> navigate(std::string_view url) = 0;
  virtual Result<void> reload() = 0;
  virtual Result<void> eval(std::string_view script) = 0;  // fire and forget

  // The page's zoom factor as the engine reports it (1.0 without one).
  virtual double page_zoom() const { return 1.0; }
  // Starts a PNG picture of `area` of the visible webview, at the
  // display's device scale. `done` runs at most once, on the main thread;
  // a backend that gives up on the picture destroys it unrun. Fails at once
  // (and drops `done`) when no picture can be started.
  virtual Result<void> snapshot_png(ViewArea area, SnapshotDone done) {
    (void)area;
    (void)done;
    return std::unexpected(Error(kSnapshotUnsupported, "This shell cannot take pictures of its webviews."));
  }

  // Backend objects for platform code that needs them (GtkWindow*,
  // WebKitWebView*); null in the headless backend.
  virtual void* native_window() const { return nullptr; }
  virtual void* native_webview() const { return nullptr; }
};

// ------------------------------------------------------------ invocations

// A raw-body call: the body bytes and the request headers (names as sent).
// The same value reaches the command body (commands::RawRequest).
using RawBody = base::RawBody;

// One JSON value a command wrote as compact text already: the page gets it
// as it stands, with no value tree in between.
using JsonText = base::JsonText;

// Answers one page call exactly once, from any thread. The first answer
// wins and later ones are ignored; a Responder destroyed without having
// answered rejects with "Command {name} ended without an answer." so that
// no page promise ever stays pending.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);
  void resolve_bytes(std::vector<std::uint8_t> bytes);
  // `text` must be one JSON value in compact form.
  void resolve_json_text(JsonText text);
  void reject(std::string sentence);
  // The body's answer: its reply, or its failure's sentence.
  void answer(Answer answer);
  bool answered() const;
  // A shareable handle for callbacks that must be copyable; the answer
  // still goes out once.
  std::shared_ptr<Responder> share() &&;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How long the main thread spent handing answers to pages, over the life of
// the process (a backend adds to it; the test build's benchmarks read it).
struct AnswerTiming {
  std::uint64_t answers = 0;
  std::uint64_t nanoseconds = 0;
};
AnswerTiming main_thread_answer_timing();
void add_main_thread_answer_time(std::uint64_t nanoseconds);

// One call from a page: `invoke(command, args, options)`.
struct Invocation {
  std::string command;
  std::variant<Json, RawBody> payload;  // a JSON object, or a raw body
  std::string label;                    // the calling webview (= its window)
  Responder responder;
};

// Returns false when the command is not one of the program's; the shell
// then rejects with "Command {} not found". When it returns true it has
// taken the responder and answers through it.
using Dispatcher = std::function<bool(App& app, Invocation& call)>;

// ------------------------------------------------------------------ hooks

enum class RunEvent {
  ExitRequested,  // the last window closed, or exit() was asked for
  Exit,           // the run loop is ending
  Reopen,         // the user activated the running application again
};

enum class PageLoad { Started, Finished };

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind;
  // CloseRequested only: set to keep the window open.
  bool prevent_close = false;
};

using RunEventHook = std::function<void(App& app, RunEvent event)>;
using PageLoadHook = std::function<void(App& app, const std::string& label, PageLoad event, const std::string& url)>;
using WindowEventHook = std::function<void(App& app, const std::string& label, WindowEvent& event)>;
using SetupHook = std::function<Result<void>(App& app)>;

// ---------------------------------------------------------------- plugins

// A plugin command call (`invoke("plugin:<plugin>|<command>", args)`),
// already checked against the capability tables for the calling window.
struct PluginCall {
  App& app;
  std::string plugin;
  std::string command;
  std::string label;
  Json args;  // the arguments object (null for a raw-body call)
  std::optional<RawBody> raw;
  Responder responder;

  // Scope checks for the calling window (see capabilities.h).
  bool url_in_scope(std::string_view group, std::string_view url) const;
  bool path_in_scope(std::string_view group, std::string_view path) const;

  // "plugin:<plugin>|<command>"
  std::string command_name() const { return "plugin:" + plugin + "|" + command; }

  // The arguments by key, read as the program's own commands read theirs
  // (base::ArgReader) in the plain wording: a null is an absent argument,
  // and a value that does not fit is named by the type wanted
  // ("invalid type: expected a string"):
  //   auto path = QOVA_TRY(call.arg<std::string>("path"));
  //   Json options = QOVA_TRY(call.opt_arg<base::JsonObject>("options")).value_or(base::JsonObject{});
  // A raw-body call has no keyed arguments. The name lives until the end of
  // each full expression, as long as the reader made in it.
  template <class T>
  Result<T> arg(const char* key) const {
    return base::ArgReader(command_name(), args, base::ArgWording::Plain).template arg<T>(key);
  }
  template <class T>
  Result<std::optional<T>> opt_arg(const char* key) const {
    return base::ArgReader(command_name(), args, base::ArgWording::Plain).template opt_arg<T>(key);
  }
  template <class T>
  Result<T> take_arg(const char* key) {
    return base::ArgReader(command_name(), args, base::ArgWording::Plain).template take_arg<T>(key);
  }
  // The sentence about one argument whose value the body finds unfit:
  // "invalid args `{key}` for command `plugin:...`: {why}".
  Error invalid_arg(std::string_view key, std::string_view why) const {
    return base::ArgReader(command_name(), args, base::ArgWording::Plain).invalid(key, why);
  }
};

// Runs on the main thread. It answers through call.responder, now or later
// (move the responder into the work it starts); a handler that drops the
// responder unanswered rejects the call with a sentence.
using PluginHandler = std::function<void(PluginCall call)>;

// ------------------------------------------------------------------ state

// -------------------------------------------------------------------- app

class App {
 public:
  virtual ~App() { gate_->close(); }

  // The gate that late callers hold instead of the App (see app_gate.h);
  // closed at the Exit run event and, at the latest, when the App goes.
  const std::shared_ptr<AppGate>& gate() const { return gate_; }

  // Events: `payload` reaches every `listen(event, handler)` of the pages.
  // Any thread; delivery happens on the main thread. A page of another
  // origin never receives events.
  virtual Result<void> emit(std::string_view event, const Json& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Posts `task` to the main thread. Any thread; fails (and drops the task)
  // once the run loop has ended.
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
  // run_on_main(), for work that waits until the main thread has nothing
  // more urgent to do (such as sending what is left of an answer).
  virtual Result<void> run_on_main_when_idle(std::function<void()> task) { return run_on_main(std::move(task)); }
  virtual bool on_main_thread() const = 0;

  // Windows by label (main thread).
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Fails with a sentence when the label is taken or the window cannot be
  // built.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  virtual std::vector<Monitor> monitors() const = 0;

  // Hands `url` to the system's default handler (never a shell).
  virtual Result<void> open_external(std::string_view url) = 0;

  // Ends the run loop: ExitRequested, then Exit, then run() returns `code`.
  virtual void exit(int code) = 0;
  // Hands a Reopen run event to the run-event hook (used by the
  // single-instance forwarding).
  virtual void reopen() = 0;

  // Hooks (main thread; may be added while running).
  virtual void on_page_load(PageLoadHook hook) = 0;
  virtual void on_window_event(WindowEventHook hook) = 0;

  // Plugin commands: `plugin:<plugin>|<command>`. Calls are checked against
  // capabilities() first and refused with "Command {} not allowed by ACL".
  // Main thread; a second registration of the same pair replaces the first.
  virtual void register_plugin_command(std::string plugin, std::string command, PluginHandler handler) = 0;
  virtual const Capabilities& capabilities() const = 0;

  // Managed state by type (any thread).
  StateMap& states() { return *states_; }
  // The map itself, for the command dispatcher's view of it.
  const std::shared_ptr<StateMap>& shared_states() const { return states_; }
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_->manage<T>(std::move(value));
  }
  template <class T>
  T* state() const {
    return states_->get<T>();
  }

  // Application identity from the configuration.
  virtual const std::string& identifier() const = 0;
  virtual const std::string& version() const = 0;

 protected:
  // A backend built with Builder::states keeps its state there.
  void use_states(std::shared_ptr<StateMap> states) {
    if (states) states_ = std::move(states);
  }

 private:
  std::shared_ptr<StateMap> states_ = std::make_shared<StateMap>();
  std::shared_ptr<AppGate> gate_ = std::make_shared<AppGate>(*this);
};

// How the bridge names plugin commands: "plugin:<plugin>|<command>".
struct PluginCommandName {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommandName> parse_plugin_command(std::string_view name);

}  // namespace qova::shell
