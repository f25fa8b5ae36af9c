#pragma once
// The headless backend for unit tests. The thread that builds the app is
// its main thread; posts from any thread queue up until the test runs them
// with run_pending()/run_until(). Events and opened URLs are recorded;
// windows keep their state in memory.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/app_base.h"
#include "platform/shell/bridge.h"
#include "platform/shell/builder.h"

namespace qova::shell::headless {

struct EmittedEvent {
  std::string target;  // a label, or "*" for every window
  std::string event;
  Json payload;
};

// The answer a simulated page receives.
struct PageAnswer {
  bool done = false;
  bool ok = false;
  Json value;                       // ok and not bytes
  std::vector<std::uint8_t> bytes;  // ok and is_bytes
  bool is_bytes = false;
  std::string error;  // !ok
  int answers = 0;    // how many answers reached the page
};

class HeadlessApp final : public AppBase<Window> {
 public:
  explicit HeadlessApp(Builder builder);
  ~HeadlessApp() override;

  // Runs the plugins and the setup hook, as the run loop would on start.
  Result<void> start();

  // A page call from the webview `label`; the answer lands in the result
  // once the posts that carry it have run.
  std::shared_ptr<PageAnswer> invoke(std::string_view label, std::string command, Json args);
  std::shared_ptr<PageAnswer> invoke_raw(std::string_view label, std::string command, RawBody body);

  // Runs queued main-thread tasks; returns how many ran.
  std::size_t run_pending();
  // Runs tasks until pred() or the timeout; returns pred().
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<EmittedEvent> events() const;
  std::vector<std::string> opened_urls() const;
  // Makes open_external fail with this sentence (empty: succeed).
  void fail_open_external(std::string sentence) { open_failure_ = std::move(sentence); }
  // Simulated life-cycle of a webview.
  void load_page(std::string_view label, PageLoad event, const std::string& url);
  // A new-window request from the page of `label`.
  void request_new_window(std::string_view label, const std::string& url);
  // The user closing a window: CloseRequested, then Destroyed unless prevented.
  void user_close(std::string_view label);
  std::vector<RunEvent> run_events() const { return run_events_; }
  std::optional<int> exit_code() const { return exit_code_; }
  void stop_loop() { stopped_ = true; }

  // App
  Result<void> emit(std::string_view event, const Json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  Result<void> run_on_main(std::function<void()> task) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::vector<Monitor> monitors() const override;
  Result<void> open_external(std::string_view url) override;
  void exit(int code) override;
  void reopen() override;

  // Answers webview snapshots (main thread) in place of a rendering
  // engine; without one they fail as unsupported. Zoom factors by label.
  using SnapshotHandler = std::function<Result<void>(const std::string& label, ViewArea area, SnapshotDone done)>;
  void set_snapshot_handler(SnapshotHandler handler) { snapshot_handler_ = std::move(handler); }
  const SnapshotHandler& snapshot_handler() const { return snapshot_handler_; }
  void set_page_zoom(std::string label, double zoom) { zooms_[std::move(label)] = zoom; }
  double page_zoom_of(std::string_view label) const {
    auto it = zooms_.find(label);
    return it == zooms_.end() ? 1.0 : it->second;
  }

  // Window configs as created (for assertions on the setup hook).
  const WindowConfig* config_of(std::string_view label) const;

 private:
  std::shared_ptr<PageAnswer> deliver(std::string_view label, std::string command, std::variant<Json, RawBody> payload);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_;
  std::string open_failure_;
  std::map<std::string, WindowConfig, std::less<>> configs_;
  std::vector<RunEvent> run_events_;
  std::optional<int> exit_code_;
  SnapshotHandler snapshot_handler_;
  std::map<std::string, double, std::less<>> zooms_;
};

}  // namespace qova::shell::headless
