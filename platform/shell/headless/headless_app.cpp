/*
 * Runs an application without a display or webview: windows are plain fields in memory, and
 * events, opened links and scripts are recorded instead of acted on. A page's call goes through
 * deliver to the router, and its answer returns as a task on the queue. Nothing drains that queue
 * by itself, so the caller must use run_pending or run_until before reading the answer. The mutex
 * guards the queue, the stop flag, the emitted events and the opened links, while windows and run
 * events are handled without it.
 */
#include "platform/shell/headless/headless_app.h"

#include "platform/base/json.h"

namespace qova::shell::headless {
namespace {

// State changes go through act and most reads through get, which both fail once alive_ is false.
// The window keeps a plain reference to the app, so it must not be used after the app is gone.
class HeadlessWindow final : public Window {
 public:
  // Focus needs visibility: a config with focus set but visible unset starts unfocused. Without a
  // position the window starts at a default Position.
  HeadlessWindow(HeadlessApp& app, const WindowConfig& c)
      : app_(app),
        label_(c.label),
        url_(c.url),
        title_(c.title),
        size_(c.size),
        min_size_(c.min_size),
        position_(c.position.value_or(Position{})),
        visible_(c.visible),
        focused_(c.visible && c.focus),
        on_top_(c.always_on_top) {}

  const std::string& label() const override { return label_; }
  bool alive() const override { return alive_; }

  Result<void> show() override {
    return act([&] { visible_ = true; });
  }
  Result<void> hide() override {
    return act([&] {
      visible_ = false;
      // Hiding gives up focus, and a later show does not bring it back; set_focus must.
      focused_ = false;
    });
  }
  Result<void> set_focus() override {
    return act([&] { focused_ = true; });
  }
  Result<void> unminimize() override {
    return act([&] { minimized_ = false; });
  }
  Result<void> minimize() override {
    return act([&] { minimized_ = true; });
  }
  Result<void> close() override {
    if (!alive_) return gone();
    // Takes the same way as a user's click, so a CloseRequested handler can keep the window open.
    // Success therefore does not mean the window is gone.
    app_.user_close(label_);
    return {};
  }
  Result<void> destroy() override {
    if (!alive_) return gone();
    // Cleared before the event, so a handler sees a dead window and a second destroy from within
    // it fails. Unlike close, no handler is asked first.
    alive_ = false;
    WindowEvent ev{WindowEventKind::Destroyed};
    app_.fire_window_event(label_, ev);
    return {};
  }
  void mark_destroyed() { alive_ = false; }

  double page_zoom() const override { return app_.page_zoom_of(label_); }
  Result<void> snapshot_png(ViewArea area, SnapshotDone done) override {
    if (!alive_) return gone();
    // Without a handler set on the app, the base class decides what a snapshot does.
    if (!app_.snapshot_handler()) return Window::snapshot_png(area, std::move(done));
    return app_.snapshot_handler()(label_, area, std::move(done));
  }

  Result<bool> is_visible() const override { return get(visible_); }
  Result<bool> is_minimized() const override { return get(minimized_); }
  Result<bool> is_focused() const override { return get(focused_); }
  Result<Size> inner_size() const override { return get(size_); }
  // There is no frame, so the outer size equals the inner one.
  Result<Size> outer_size() const override { return get(size_); }
  Result<Position> outer_position() const override { return get(position_); }
  Result<void> set_size(Size s) override {
    return act([&] { size_ = s; });
  }
  Result<void> set_min_size(std::optional<Size> s) override {
    return act([&] { min_size_ = s; });
  }
  Result<void> set_position(Position p) override {
    return act([&] { position_ = p; });
  }
  Result<void> set_title(std::string_view t) override {
    return act([&] { title_ = std::string(t); });
  }
  Result<void> set_always_on_top(bool on) override {
    return act([&] { on_top_ = on; });
  }
  Result<void> set_visible_on_all_workspaces(bool) override {
    return act([] {});
  }
  Result<void> set_skip_taskbar(bool) override {
    return act([] {});
  }
  Result<double> scale_factor() const override { return get(1.0); }
  Result<Monitor> current_monitor() const override {
    if (!alive_) return gone();
    return app_.monitors().front();
  }
  Result<std::string> url() const override { return get(url_); }
  Result<void> navigate(std::string_view u) override {
    // Only the address changes; page load events come from reload and from the window's creation.
    return act([&] { url_ = std::string(u); });
  }
  Result<void> reload() override {
    if (!alive_) return gone();
    app_.load_page(label_, PageLoad::Started, url_);
    app_.load_page(label_, PageLoad::Finished, url_);
    return {};
  }
  Result<void> eval(std::string_view s) override {
    return act([&] { scripts_.emplace_back(s); });
  }

 private:
  std::unexpected<Error> gone() const { return qova::base::fail("window " + label_ + " is gone"); }
  // Runs the change only on a live window, so a dead one keeps its last state.
  template <class F>
  Result<void> act(F f) {
    if (!alive_) return gone();
    f();
    return {};
  }
  template <class T>
  Result<T> get(T v) const {
    if (!alive_) return gone();
    return v;
  }

  HeadlessApp& app_;
  std::string label_, url_, title_;
  Size size_;
  std::optional<Size> min_size_;
  Position position_;
  bool visible_, focused_, on_top_;
  bool minimized_ = false;
  bool alive_ = true;
  std::vector<std::string> scripts_;
};

}  // namespace

HeadlessApp::HeadlessApp(Builder builder) : AppBase(std::move(builder)) {}

HeadlessApp::~HeadlessApp() {
  // Answers still queued belong to pages that are gone.
  std::deque<std::function<void()>> q;
  {
    std::lock_guard g(mu_);
    // Set under the lock that run_on_main takes, so no task can be queued after the swap.
    stopped_ = true;
    // The tasks are destroyed with q, after the lock is released; what they captured may then call
    // run_on_main, which locks mu_ itself.
    q.swap(queue_);
  }
}

Result<void> HeadlessApp::start() {
  // Plugins run before setup, in the order they were added, so setup can build on them.
  for (auto& p : builder_.plugins) p(*this);
  if (builder_.setup) {
    auto r = builder_.setup(*this);
    if (!r) return std::unexpected(Error("Failed to setup app: " + r.error().message));
  }
  return {};
}

std::shared_ptr<PageAnswer> HeadlessApp::deliver(std::string_view label, std::string command,
                                                 std::variant<Json, RawBody> payload) {
  // Shared by the caller and the responder, so either may let go first. Until the queued task has
  // run, done stays false.
  auto answer = std::make_shared<PageAnswer>();
  // The answer travels back through the main thread, as in the GTK backend.
  Responder r(command, [this, answer](Answer res) {
    auto apply = [answer, res = std::move(res)]() mutable {
      // Each answer is counted but only the first is kept: a command that answers twice leaves
      // answers at 2 with the first value.
      ++answer->answers;
      if (answer->done) return;
      answer->done = true;
      if (!res) {
        answer->ok = false;
        answer->error = res.error().message;
        return;
      }
      answer->ok = true;
      if (auto* j = std::get_if<Json>(&res->value)) {
        answer->value = std::move(*j);
      } else if (auto* t = std::get_if<JsonText>(&res->value)) {
        // The page would parse it; text that does not parse fails as there.
        auto parsed = qova::base::read_json(t->joined());
        if (!parsed) {
          answer->ok = false;
          answer->error = parsed.error().message;
          return;
        }
        answer->value = std::move(*parsed);
      } else {
        // What is neither Json nor JsonText must be Bytes, or std::get throws.
        answer->is_bytes = true;
        answer->bytes = std::move(std::get<Bytes>(res->value).data);
      }
    };
    (void)run_on_main(std::move(apply));
  });
  // The command is moved only now, since the responder above was built from it.
  Invocation inv{std::move(command), std::move(payload), std::string(label), std::move(r)};
  router_.route(*this, std::move(inv));
  return answer;
}

std::shared_ptr<PageAnswer> HeadlessApp::invoke(std::string_view label, std::string command, Json args) {
  return deliver(label, std::move(command), std::move(args));
}

std::shared_ptr<PageAnswer> HeadlessApp::invoke_raw(std::string_view label, std::string command, RawBody body) {
  return deliver(label, std::move(command), std::move(body));
}

std::size_t HeadlessApp::run_pending() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard g(mu_);
      if (queue_.empty()) return n;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so a task may queue more. Those run in the same call and count too:
    // one task that queues another gives 2.
    task();
    ++n;
  }
}

bool HeadlessApp::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    // Called without the lock, so it may use events() or opened_urls(). It is tested at least
    // once, even with a zero timeout.
    if (pred()) return true;
    std::unique_lock lock(mu_);
    // Only a queued task wakes this wait; a condition that turns true some other way is noticed at
    // the next task or at the deadline.
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
      // run_pending locks mu_ itself, so the lock must go first.
      lock.unlock();
      run_pending();
      return pred();
    }
  }
}

Result<void> HeadlessApp::emit(std::string_view event, const Json& payload) {
  std::lock_guard g(mu_);
  events_.push_back({"*", std::string(event), payload});
  return {};
}

Result<void> HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::lock_guard g(mu_);
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

Result<void> HeadlessApp::run_on_main(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    // A refused task is dropped without running, and the caller hears the error.
    if (stopped_) return qova::base::fail("The application has stopped.");
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
  return {};
}

Result<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowConfig& config) {
  if (config.label.empty()) return qova::base::fail("A window needs a label.");
  if (window(config.label)) return qova::base::fail("A window labelled " + config.label + " already exists.");
  auto w = std::make_shared<HeadlessWindow>(*this, config);
  // The window and its config are stored before the load events, so their handlers can find both
  // by label.
  windows_[config.label] = w;
  configs_[config.label] = config;
  load_page(config.label, PageLoad::Started, config.url);
  load_page(config.label, PageLoad::Finished, config.url);
  return std::shared_ptr<Window>(w);
}

// Null for a label no window was created with. Closing a window does not remove its config here.
const WindowConfig* HeadlessApp::config_of(std::string_view label) const {
  auto it = configs_.find(label);
  return it == configs_.end() ? nullptr : &it->second;
}

std::vector<Monitor> HeadlessApp::monitors() const {
  // Never empty, as current_monitor takes the first entry unchecked.
  return {Monitor{"headless", {0, 0}, {1460, 800}, {0, 0}, {1460, 800}, 1.0}};
}

Result<void> HeadlessApp::open_external(std::string_view url) {
  // A failure text set on the app makes the call fail with it, and the link is not recorded.
  if (!open_failure_.empty()) return qova::base::fail(open_failure_);
  std::lock_guard g(mu_);
  opened_.emplace_back(url);
  return {};
}

// Both events fire in a row, and nothing can stop the second. The process and the queue go on.
void HeadlessApp::exit(int code) {
  exit_code_ = code;
  if (builder_.run_event) builder_.run_event(*this, RunEvent::ExitRequested);
  run_events_.push_back(RunEvent::ExitRequested);
  if (builder_.run_event) builder_.run_event(*this, RunEvent::Exit);
  run_events_.push_back(RunEvent::Exit);
}

void HeadlessApp::reopen() {
  run_events_.push_back(RunEvent::Reopen);
  if (builder_.run_event) builder_.run_event(*this, RunEvent::Reopen);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard g(mu_);
  return events_;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard g(mu_);
  return opened_;
}

void HeadlessApp::load_page(std::string_view label, PageLoad event, const std::string& url) {
  fire_page_load(std::string(label), event, url);
}

void HeadlessApp::request_new_window(std::string_view label, const std::string& url) {
  auto it = configs_.find(label);
  if (it == configs_.end()) return;
  // The window's own handler wins over the builder's; with neither, the request is dropped.
  if (it->second.on_new_window)
    it->second.on_new_window(*this, url);
  else if (builder_.new_window)
    builder_.new_window(*this, url);
}

void HeadlessApp::user_close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second->alive()) return;
  // close passes a view of the window's own label, so the handlers get a copy that does not depend
  // on it.
  std::string l(label);
  WindowEvent req{WindowEventKind::CloseRequested};
  fire_window_event(l, req);
  // The handler sets this in the event it was given; the window then stays alive and no Destroyed
  // follows.
  if (req.prevent_close) return;
  // The cast holds because create_window stores only HeadlessWindow objects. Marking comes before
  // the Destroyed event, as in destroy.
  static_cast<HeadlessWindow*>(it->second.get())->mark_destroyed();
  WindowEvent gone{WindowEventKind::Destroyed};
  fire_window_event(l, gone);
  if (window_labels().empty()) exit(0);
}

}  // namespace qova::shell::headless
