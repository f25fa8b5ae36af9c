#pragma once
// What the files of the GTK backend share: the window and application
// classes, the scheme's answers and the main-thread queue. The files are
// cut along the backend's seams: gtk_window.cpp (windows and the navigation
// policy), ipc_scheme.cpp (page calls, their bodies and the event stream),
// asset_scheme.cpp (the scheme's routing, its answers and the web client),
// snapshot.cpp (pictures of a webview) and gtk_run.cpp (the loop); the
// web-process extension that reads the event streams in the pages' own
// processes is web_extension/.
// Private to this folder.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/shell/app_base.h"
#include "platform/shell/event_streams.h"
#include "platform/shell/gtk/gdk_monitor.h"
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/gtk/parted_bodies.h"
#include "platform/shell/gtk/web_extension/events_protocol.h"
#include "platform/shell/held_answers.h"

namespace qova::shell::gtk {

inline constexpr std::string_view kLog = "qova_desktop_app_lib::shell";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kIpcPrefix = "/__qova__/ipc/";
inline constexpr std::string_view kEventsPath = "/__qova__/events";
inline constexpr std::string_view kRefusedCall = "Calls from this page are not allowed.";

inline std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kHost); }

inline bool same_origin(std::string_view uri) { return of_origin(app_origin(), uri); }

// A per-launch key from the kernel's random source.
std::string random_key();

class GtkShellApp;

// Holds `window` at `size`: equal minimum and maximum hints, which window
// managers also read as "not resizable".
void hold_size(GtkWindow* window, Size size);

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkShellApp& app, std::string label, GtkWindow* window, WebKitWebView* webview)
      : app_(app), label_(std::move(label)), window_(window), webview_(webview) {}

  const std::string& label() const override { return label_; }
  bool alive() const override { return window_ != nullptr; }
  void mark_destroyed() {
    window_ = nullptr;
    webview_ = nullptr;
  }

  Result<void> show() override {
    QOVA_TRY(check());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return {};
  }
  Result<void> hide() override {
    QOVA_TRY(check());
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Result<void> set_focus() override {
    QOVA_TRY(check());
    gtk_window_present(window_);
    return {};
  }
  Result<void> unminimize() override {
    QOVA_TRY(check());
    gtk_window_deiconify(window_);
    return {};
  }
  Result<void> minimize() override {
    QOVA_TRY(check());
    gtk_window_iconify(window_);
    return {};
  }
  Result<void> close() override {
    QOVA_TRY(check());
    gtk_window_close(window_);
    return {};
  }
  Result<void> destroy() override {
    QOVA_TRY(check());
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  }
  Result<bool> is_visible() const override {
    QOVA_TRY(check());
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
  }
  Result<bool> is_minimized() const override {
    QOVA_TRY(check());
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  }
  Result<bool> is_focused() const override {
    QOVA_TRY(check());
    return static_cast<bool>(gtk_window_is_active(window_));
  }
  Result<Size> inner_size() const override {
    QOVA_TRY(check());
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return Size{w, h};
  }
  Result<Size> outer_size() const override {
    QOVA_TRY(check());
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!g) return inner_size();
    GdkRectangle rect;
    gdk_window_get_frame_extents(g, &rect);
    return Size{rect.width, rect.height};
  }
  Result<Position> outer_position() const override {
    QOVA_TRY(check());
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return Position{x, y};
  }
  Result<void> set_size(Size s) override {
    QOVA_TRY(check());
    // A window the user cannot resize is held at the size given last.
    if (!config.resizable) hold_size(window_, s);
    gtk_window_resize(window_, s.width, s.height);
    return {};
  }
  Result<void> set_min_size(std::optional<Size> s) override {
    QOVA_TRY(check());
    gtk_widget_set_size_request(GTK_WIDGET(webview_), s ? s->width : -1, s ? s->height : -1);
    return {};
  }
  Result<void> set_position(Position p) override {
    QOVA_TRY(check());
    gtk_window_move(window_, p.x, p.y);
    return {};
  }
  Result<void> set_title(std::string_view t) override {
    QOVA_TRY(check());
    gtk_window_set_title(window_, std::string(t).c_str());
    return {};
  }
  Result<void> set_always_on_top(bool on) override {
    QOVA_TRY(check());
    gtk_window_set_keep_above(window_, on);
    return {};
  }
  Result<void> set_visible_on_all_workspaces(bool on) override {
    QOVA_TRY(check());
    if (on) {
      gtk_window_stick(window_);
    } else {
      gtk_window_unstick(window_);
    }
    return {};
  }
  Result<void> set_skip_taskbar(bool on) override {
    QOVA_TRY(check());
    gtk_window_set_skip_taskbar_hint(window_, on);
    gtk_window_set_skip_pager_hint(window_, on);
    return {};
  }
  Result<double> scale_factor() const override {
    QOVA_TRY(check());
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }
  Result<Monitor> current_monitor() const override;
  Result<std::string> url() const override {
    QOVA_TRY(check());
    const char* u = webkit_web_view_get_uri(webview_);
    return std::string(u ? u : "");
  }
  Result<void> navigate(std::string_view u) override {
    QOVA_TRY(check());
    webkit_web_view_load_uri(webview_, std::string(u).c_str());
    return {};
  }
  Result<void> reload() override {
    QOVA_TRY(check());
    webkit_web_view_reload(webview_);
    return {};
  }
  Result<void> eval(std::string_view script) override {
    QOVA_TRY(check());
    webkit_web_view_evaluate_javascript(webview_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }
  void* native_window() const override { return window_; }
  void* native_webview() const override { return webview_; }
  double page_zoom() const override { return webview_ ? webkit_web_view_get_zoom_level(webview_) : 1.0; }
  Result<void> snapshot_png(ViewArea area, SnapshotDone done) override;

  WebKitWebView* webview() const { return webview_; }
  WindowConfig config;
  // The page that is shown (not a navigation still in flight).
  std::string committed_uri;
  // Call bodies that come in parts, by the page's upload number, until
  // their last part; they go with the page that sent them.
  PartedBodies parted;
  // Large answers waiting for the page's web-process extension to take
  // them, and the files it gave back; they go with the page too. Shared
  // with the threads that write the answers.
  std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
  // Counts the page's documents: an answer to a call of one before the
  // current is not held, as no page would take it.
  std::uint64_t document = 0;

 private:
  Result<void> check() const;

  GtkShellApp& app_;
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* webview_;
};

// Runs `retry` on the main loop whenever `fd` is writable, until it answers
// false. Any thread.
void watch_writable(int fd, EventStreams::Retry retry);

class GtkShellApp final : public AppBase<GtkShellWindow> {
 public:
  GtkShellApp(Builder builder, RunOptions options)
      : AppBase(std::move(builder)), options_(options), key_(random_key()) {}

  Result<int> run();

  // App
  Result<void> emit(std::string_view event, const Json& payload) override { return post_event("", event, payload); }
  Result<void> emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    return post_event(label, event, payload);
  }
  // The page of `label` is gone or loads another: its event stream ends.
  void end_event_stream(const std::string& label) { events_.close(label); }
  // A message from the web-process extension of `wv`: answers an open of
  // the page's event stream (true), or leaves other messages (false).
  bool open_events_message(WebKitWebView* wv, WebKitUserMessage* message);
  // The same for a take of a held answer, and for its giving back.
  bool take_answer_message(WebKitWebView* wv, WebKitUserMessage* message);
  bool give_back_answer_message(WebKitWebView* wv, WebKitUserMessage* message);
  Result<void> run_on_main(std::function<void()> task) override;
  Result<void> run_on_main_when_idle(std::function<void()> task) override;
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  std::vector<Monitor> monitors() const override {
    std::vector<Monitor> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    return out;
  }
  Result<void> open_external(std::string_view url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "no handler";
      if (err) g_error_free(err);
      return qova::base::fail("The link could not be opened: " + msg + ".");
    }
    return {};
  }
  void exit(int code) override;
  void reopen() override {
    if (builder_.run_event) builder_.run_event(*this, RunEvent::Reopen);
  }

  // Signal handlers.
  void handle_scheme(WebKitURISchemeRequest* request);
  void window_destroyed(const std::string& label);
  void foreign_navigation(GtkShellWindow& w, const std::string& url);
  void new_window(GtkShellWindow& w, const std::string& url);
  WebKitWebView* automation_webview() {
    auto it = windows_.find("main");
    return it != windows_.end() && it->second->alive() ? it->second->webview() : nullptr;
  }
  bool automation() const { return options_.automation; }
  std::shared_ptr<GtkShellWindow> window_of(WebKitWebView* wv) {
    for (auto& [k, w] : windows_)
      if (w->alive() && w->webview() == wv) return w;
    return nullptr;
  }

 private:
  Result<void> post_event(std::string_view label, std::string_view event, const Json& payload);
  void serve_asset(WebKitURISchemeRequest* request, const std::string& path);
  void serve_ipc(WebKitURISchemeRequest* request, const std::string& path);
  void serve_events(WebKitURISchemeRequest* request);
  // The window of an allowed page call (keyed, from a page of the
  // application), or null.
  std::shared_ptr<GtkShellWindow> calling_window(WebKitURISchemeRequest* request);
  // The window of `wv` when it shows a page of the application and `key`
  // is this launch's, or null.
  std::shared_ptr<GtkShellWindow> keyed_window(WebKitWebView* wv, const char* key);
  void end_loop();

  RunOptions options_;
  std::string key_;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<std::atomic<bool>> loop_alive_ = std::make_shared<std::atomic<bool>>(true);
  EventStreams events_{watch_writable};
  int exit_code_ = 0;
  bool exiting_ = false;
  bool quit_ = false;
};

// Queues `task` on the main loop; refuses once the loop has ended. Needs no
// App, so answers that arrive late (a worker finishing after the loop) are
// safe.
Result<void> post_main(const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> task,
                       int priority = G_PRIORITY_DEFAULT);

// Bytes for WebKit that own `buffer` (a vector or a string): WebKit reads
// the answer where it was written, without a copy.
template <class Buffer>
GBytes* owned_bytes(Buffer buffer) {
  auto* heap = new Buffer(std::move(buffer));
  return g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer d) { delete static_cast<Buffer*>(d); }, heap);
}

// Finishes `request` with `stream` (taken) of `length` bytes (-1: until
// its end), and the headers `extra` besides the usual ones.
void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const char* type,
                   GInputStream* stream, gint64 length,
                   std::initializer_list<std::pair<const char*, std::string>> extra = {});
// Finishes `request` with `gb` (taken).
void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const char* type,
                  GBytes* gb);
void finish_text(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const std::string& type,
                 std::vector<std::uint8_t> bytes);

}  // namespace qova::shell::gtk
