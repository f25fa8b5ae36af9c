#include "platform/shell/gtk/gtk_app.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "platform/base/ascii.h"
#include "platform/base/json.h"
#include "platform/base/log.h"
#include "platform/base/uuid.h"
#include "platform/net/url.h"
#include "platform/shell/app_base.h"
#include "platform/shell/bridge.h"
#include "platform/shell/event_streams.h"

namespace qova::shell::gtk {
namespace {

constexpr std::string_view kLog = "qova_desktop_app_lib::shell";
constexpr std::string_view kHost = "localhost";
constexpr std::string_view kIpcPrefix = "/__qova__/ipc/";
constexpr std::string_view kEventsPath = "/__qova__/events";
constexpr std::string_view kRefusedCall = "Calls from this page are not allowed.";

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kHost); }

bool same_origin(std::string_view uri) {
  // scheme://host, then end, "/", "?" or "#": no port, no user info.
  std::string o = app_origin();
  if (!uri.starts_with(o)) return false;
  if (uri.size() == o.size()) return true;
  char c = uri[o.size()];
  return c == '/' || c == '?' || c == '#';
}

// The kernel's random source: no generator of our own to seed at start-up.
std::string random_key() {
  unsigned char raw[24];
  qova::base::random_bytes(raw, sizeof raw);
  std::string k;
  for (unsigned char b : raw) qova::base::append_hex(k, b);
  return k;
}

class GtkShellApp;

// Holds `window` at `size`: equal minimum and maximum hints, which window
// managers also read as "not resizable".
void hold_size(GtkWindow* window, Size size) {
  GdkGeometry geo{};
  geo.min_width = geo.max_width = size.width;
  geo.min_height = geo.max_height = size.height;
  gtk_window_set_geometry_hints(window, nullptr, &geo,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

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
    if (auto r = check(); !r) return r;
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return {};
  }
  Result<void> hide() override {
    if (auto r = check(); !r) return r;
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  Result<void> set_focus() override {
    if (auto r = check(); !r) return r;
    gtk_window_present(window_);
    return {};
  }
  Result<void> unminimize() override {
    if (auto r = check(); !r) return r;
    gtk_window_deiconify(window_);
    return {};
  }
  Result<void> minimize() override {
    if (auto r = check(); !r) return r;
    gtk_window_iconify(window_);
    return {};
  }
  Result<void> close() override {
    if (auto r = check(); !r) return r;
    gtk_window_close(window_);
    return {};
  }
  Result<void> destroy() override {
    if (auto r = check(); !r) return r;
    gtk_widget_destroy(GTK_WIDGET(window_));
    return {};
  }
  Result<bool> is_visible() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
  }
  Result<bool> is_minimized() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  }
  Result<bool> is_focused() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    return static_cast<bool>(gtk_window_is_active(window_));
  }
  Result<Size> inner_size() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return Size{w, h};
  }
  Result<Size> outer_size() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!g) return inner_size();
    GdkRectangle rect;
    gdk_window_get_frame_extents(g, &rect);
    return Size{rect.width, rect.height};
  }
  Result<Position> outer_position() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return Position{x, y};
  }
  Result<void> set_size(Size s) override {
    if (auto r = check(); !r) return r;
    // A window the user cannot resize is held at the size given last.
    if (!config.resizable) hold_size(window_, s);
    gtk_window_resize(window_, s.width, s.height);
    return {};
  }
  Result<void> set_min_size(std::optional<Size> s) override {
    if (auto r = check(); !r) return r;
    gtk_widget_set_size_request(GTK_WIDGET(webview_), s ? s->width : -1, s ? s->height : -1);
    return {};
  }
  Result<void> set_position(Position p) override {
    if (auto r = check(); !r) return r;
    gtk_window_move(window_, p.x, p.y);
    return {};
  }
  Result<void> set_title(std::string_view t) override {
    if (auto r = check(); !r) return r;
    gtk_window_set_title(window_, std::string(t).c_str());
    return {};
  }
  Result<void> set_always_on_top(bool on) override {
    if (auto r = check(); !r) return r;
    gtk_window_set_keep_above(window_, on);
    return {};
  }
  Result<void> set_visible_on_all_workspaces(bool on) override {
    if (auto r = check(); !r) return r;
    if (on) {
      gtk_window_stick(window_);
    } else {
      gtk_window_unstick(window_);
    }
    return {};
  }
  Result<void> set_skip_taskbar(bool on) override {
    if (auto r = check(); !r) return r;
    gtk_window_set_skip_taskbar_hint(window_, on);
    gtk_window_set_skip_pager_hint(window_, on);
    return {};
  }
  Result<double> scale_factor() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }
  Result<Monitor> current_monitor() const override;
  Result<std::string> url() const override {
    if (auto r = check(); !r) return std::unexpected(r.error());
    const char* u = webkit_web_view_get_uri(webview_);
    return std::string(u ? u : "");
  }
  Result<void> navigate(std::string_view u) override {
    if (auto r = check(); !r) return r;
    webkit_web_view_load_uri(webview_, std::string(u).c_str());
    return {};
  }
  Result<void> reload() override {
    if (auto r = check(); !r) return r;
    webkit_web_view_reload(webview_);
    return {};
  }
  Result<void> eval(std::string_view script) override {
    if (auto r = check(); !r) return r;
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
  struct PartedBody {
    std::string command;
    std::uint32_t count = 0;
    std::uint32_t next = 0;
    std::size_t used = 0;
    std::variant<std::string, std::vector<std::uint8_t>> body;  // JSON text or a raw body
  };
  std::map<std::string, PartedBody> parted;

 private:
  Result<void> check() const;

  GtkShellApp& app_;
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* webview_;
};

Monitor monitor_of(GdkMonitor* m) {
  Monitor out;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.position = {g.x, g.y};
  out.size = {g.width, g.height};
  out.work_position = {w.x, w.y};
  out.work_size = {w.width, w.height};
  out.scale_factor = gdk_monitor_get_scale_factor(m);
  return out;
}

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

Result<void> GtkShellWindow::check() const {
  if (!window_) return qova::base::fail("window " + label_ + " is gone");
  if (!app_.on_main_thread()) return qova::base::fail("Window " + label_ + " can only be used on the main thread.");
  return {};
}

namespace {

// Copies `area` (logical pixels) out of a snapshot surface at its device
// scale; pixels outside the surface stay transparent.
Result<std::vector<std::uint8_t>> crop_to_png(cairo_surface_t* shot, const ViewArea& area) {
  if (!shot || cairo_surface_status(shot) != CAIRO_STATUS_SUCCESS)
    return std::unexpected(Error(std::string(kSnapshotNoImage), "The snapshot has no image."));
  cairo_surface_t* image = nullptr;
  if (cairo_surface_get_type(shot) == CAIRO_SURFACE_TYPE_IMAGE) {
    image = cairo_surface_reference(shot);
  } else {
    image = cairo_surface_map_to_image(shot, nullptr);
  }
  auto release = [&] {
    if (cairo_surface_get_type(shot) == CAIRO_SURFACE_TYPE_IMAGE)
      cairo_surface_destroy(image);
    else
      cairo_surface_unmap_image(shot, image);
  };
  cairo_format_t format = cairo_image_surface_get_format(image);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)) {
    release();
    return std::unexpected(Error(std::string(kSnapshotUnreadable), "The snapshot image cannot be read."));
  }
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(shot, &sx, &sy);
  const int src_w = cairo_image_surface_get_width(image);
  const int src_h = cairo_image_surface_get_height(image);
  const int x0 = static_cast<int>(std::floor(area.x * sx)), y0 = static_cast<int>(std::floor(area.y * sy));
  const int x1 = static_cast<int>(std::ceil((area.x + area.width) * sx));
  const int y1 = static_cast<int>(std::ceil((area.y + area.height) * sy));
  const int w = std::max(1, x1 - x0), h = std::max(1, y1 - y0);
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(out) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(out);
    release();
    return std::unexpected(Error(std::string(kSnapshotEncode), "The snapshot cannot be encoded."));
  }
  cairo_surface_flush(image);
  cairo_surface_flush(out);
  const unsigned char* src = cairo_image_surface_get_data(image);
  unsigned char* dst = cairo_image_surface_get_data(out);
  const int src_stride = cairo_image_surface_get_stride(image), dst_stride = cairo_image_surface_get_stride(out);
  const int cx0 = std::clamp(x0, 0, src_w), cx1 = std::clamp(x0 + w, 0, src_w);
  for (int row = 0; row < h; ++row) {
    int sy_row = y0 + row;
    if (sy_row < 0 || sy_row >= src_h || cx1 <= cx0) continue;
    const auto* from = reinterpret_cast<const std::uint32_t*>(src + sy_row * src_stride) + cx0;
    auto* to = reinterpret_cast<std::uint32_t*>(dst + row * dst_stride) + (cx0 - x0);
    for (int i = 0; i < cx1 - cx0; ++i) to[i] = format == CAIRO_FORMAT_RGB24 ? (from[i] | 0xff000000u) : from[i];
  }
  cairo_surface_mark_dirty(out);
  release();
  std::vector<std::uint8_t> png;
  cairo_status_t written = cairo_surface_write_to_png_stream(
      out,
      [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
        auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
        bytes->insert(bytes->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(out);
  if (written != CAIRO_STATUS_SUCCESS)
    return std::unexpected(Error(std::string(kSnapshotEncode), "The snapshot cannot be encoded."));
  return png;
}

struct SnapshotJob {
  ViewArea area;
  SnapshotDone done;
};

}  // namespace

Result<void> GtkShellWindow::snapshot_png(ViewArea area, SnapshotDone done) {
  if (auto r = check(); !r) return r;
  auto* job = new SnapshotJob{area, std::move(done)};
  webkit_web_view_get_snapshot(
      webview_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
        GError* error = nullptr;
        cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!shot) {
          std::string text = error && error->message ? error->message : "";
          if (error) g_error_free(error);
          job->done(std::unexpected(Error(std::string(kSnapshotFailed), std::move(text))));
          return;
        }
        auto png = crop_to_png(shot, job->area);
        cairo_surface_destroy(shot);
        job->done(std::move(png));
      },
      job);
  return {};
}

Result<Monitor> GtkShellWindow::current_monitor() const {
  if (auto r = check(); !r) return std::unexpected(r.error());
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* m = g ? gdk_display_get_monitor_at_window(d, g) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return qova::base::fail("No display is connected.");
  return monitor_of(m);
}

// ------------------------------------------------------------ main thread

struct MainTask {
  std::function<void()> fn;
};

// Queues `task` on the main loop; refuses once the loop has ended. Needs no
// App, so answers that arrive late (a worker finishing after the loop) are
// safe.
Result<void> post_main(const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> task,
                       int priority = G_PRIORITY_DEFAULT) {
  if (!alive->load()) return qova::base::fail("The application has stopped.");
  auto* t = new MainTask{std::move(task)};
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, priority);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto* mt = static_cast<MainTask*>(data);
        if (mt->fn) {
          auto fn = std::move(mt->fn);
          mt->fn = nullptr;
          fn();
        }
        return G_SOURCE_REMOVE;
      },
      t, [](gpointer data) { delete static_cast<MainTask*>(data); });
  g_source_attach(src, nullptr);
  g_source_unref(src);
  return {};
}

Result<void> GtkShellApp::run_on_main(std::function<void()> task) { return post_main(loop_alive_, std::move(task)); }

// WebKit sends an answer from sources of the default priority (its reads of
// the answer's stream), which all run before one of the idle priority.
Result<void> GtkShellApp::run_on_main_when_idle(std::function<void()> task) {
  return post_main(loop_alive_, std::move(task), G_PRIORITY_DEFAULT_IDLE);
}

// ----------------------------------------------------------------- events

// An event goes straight from the emitting thread into the event stream of
// each window whose page listens to it (event_streams.h): the main thread
// takes no part, and an event nobody listens to costs nothing. Only pages
// of the application open a stream, so a page of another origin never
// sees the application's events.
Result<void> GtkShellApp::post_event(std::string_view label, std::string_view event, const Json& payload) {
  try {
    events_.deliver(label, event, payload);
  } catch (const std::exception&) {
    return qova::base::fail("The event could not be encoded.");
  }
  return {};
}

// Runs `retry` on the main loop whenever `fd` is writable, until it answers
// false. Any thread.
void watch_writable(int fd, EventStreams::Retry retry) {
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        return (*static_cast<EventStreams::Retry*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new EventStreams::Retry(std::move(retry)), [](gpointer data) { delete static_cast<EventStreams::Retry*>(data); });
}

// ---------------------------------------------------------------- windows

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer data);
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer data);
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer data);
gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer data);

struct WindowRef {
  GtkShellApp* app;
  std::weak_ptr<GtkShellWindow> window;
  std::string label;
};
void free_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

std::string resolve_url(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string path = url;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return app_origin() + path;
}

Result<std::shared_ptr<Window>> GtkShellApp::create_window(const WindowConfig& config) {
  if (!on_main_thread()) return qova::base::fail("Windows can only be created on the main thread.");
  if (config.label.empty()) return qova::base::fail("A window needs a label.");
  if (window(config.label)) return qova::base::fail("A window labelled " + config.label + " already exists.");
  std::string url = resolve_url(config.url);
  if (!same_origin(url)) return qova::base::fail("A window can only show pages of the application.");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = bridge_script(kAppScheme, kHost, key_);
  // Top frames only: the script, and the key in it, never enter a frame
  // inside a page; the script checks the origin itself as well.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  // Every window.open reaches the new-window handler (which never opens a
  // window) instead of being dropped by the popup blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (g_getenv("QOVA_WEB_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Under automation every webview is one the session may switch to; the
  // session's first browsing context is the main one (create-web-view).
  bool automated = options_.automation;
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                               ucm, "settings", settings, "is-controlled-by-automation",
                                               automated ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, config.size.width, config.size.height);
  if (config.min_size)
    gtk_widget_set_size_request(GTK_WIDGET(webview), config.min_size->width, config.min_size->height);
  // A window the user cannot resize has the size the program gives it. GTK
  // sizes a window that it may not resize to its contents' natural size,
  // and a webview's natural size is the size its page lays out to (a page
  // loaded while its window is hidden makes a narrow window far taller), so
  // GTK keeps such a window resizable and the hints hold it at its size.
  if (!config.resizable) {
    hold_size(gw, config.size);
  } else if (config.max_size) {
    GdkGeometry geo{};
    geo.max_width = config.max_size->width;
    geo.max_height = config.max_size->height;
    gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_deletable(gw, config.closable);
  gtk_window_set_keep_above(gw, config.always_on_top);
  gtk_window_set_keep_below(gw, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
  gtk_window_set_accept_focus(gw, config.focusable);
  gtk_window_set_focus_on_map(gw, config.focus);
  if (config.visible_on_all_workspaces) gtk_window_stick(gw);
  if (config.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (config.position) gtk_window_move(gw, config.position->x, config.position->y);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // Without a compositor there is no transparency to have; the page
    // paints its own background then.
    if (gdk_screen_is_composited(screen)) {
      if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(webview, &clear);
    }
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(webview));
  if (!config.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(webview));

  auto w = std::make_shared<GtkShellWindow>(*this, config.label, gw, webview);
  w->config = config;
  windows_[config.label] = w;

  auto connect = [&](gpointer instance, const char* signal, GCallback cb) {
    g_signal_connect_data(instance, signal, cb, new WindowRef{this, w, config.label}, free_ref, GConnectFlags(0));
  };
  connect(win, "delete-event", G_CALLBACK(on_delete));
  connect(win, "destroy", G_CALLBACK(on_destroy));
  connect(win, "focus-in-event", G_CALLBACK(on_focus));
  connect(win, "focus-out-event", G_CALLBACK(on_focus));
  connect(webview, "load-changed", G_CALLBACK(on_load_changed));
  connect(webview, "load-failed", G_CALLBACK(on_load_failed));
  connect(webview, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(webview, "create", G_CALLBACK(on_create));

  webkit_web_view_load_uri(webview, url.c_str());
  if (config.maximized) gtk_window_maximize(gw);
  if (config.fullscreen) gtk_window_fullscreen(gw);
  if (config.visible) {
    gtk_widget_show_all(win);
  } else {
    gtk_widget_realize(win);
    gtk_widget_show(GTK_WIDGET(webview));
  }
  return std::shared_ptr<Window>(w);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  WindowEvent ev{WindowEventKind::CloseRequested};
  ref->app->fire_window_event(ref->label, ev);
  return ev.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  if (auto w = ref->window.lock()) w->mark_destroyed();
  ref->app->window_destroyed(ref->label);
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  WindowEvent ev{e->in ? WindowEventKind::Focused : WindowEventKind::Unfocused};
  ref->app->fire_window_event(ref->label, ev);
  return FALSE;
}

void on_load_changed(WebKitWebView* wv, WebKitLoadEvent e, gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto w = ref->window.lock();
  if (!w) return;
  const char* raw = webkit_web_view_get_uri(wv);
  std::string uri = raw ? raw : "";
  if (e == WEBKIT_LOAD_STARTED && !same_origin(uri)) {
    // WebKit does not say which frame a navigation action is for, so a
    // web page replacing the top page is caught here, when the top page's
    // load starts, and stopped before anything is committed.
    webkit_web_view_stop_loading(wv);
    ref->app->foreign_navigation(*w, uri);
    return;
  }
  if (e == WEBKIT_LOAD_COMMITTED && !same_origin(uri)) {
    // A page that commits at once (about:blank, about:srcdoc) is past the
    // stop above by the time it is seen: the application's page is loaded
    // again in its place, so the window never stays without it.
    std::string back = same_origin(w->committed_uri) ? w->committed_uri : resolve_url(w->config.url);
    if (!same_origin(back)) back = app_origin() + "/";
    qova::log::debug(kLog, "{} left the application for a page that committed at once; reloading it", w->label());
    webkit_web_view_load_uri(wv, back.c_str());
    return;
  }
  if (e == WEBKIT_LOAD_STARTED) {
    w->parted.clear();
    ref->app->end_event_stream(ref->label);
  }
  if (!same_origin(uri)) return;
  if (e == WEBKIT_LOAD_COMMITTED) w->committed_uri = uri;
  if (e == WEBKIT_LOAD_STARTED) ref->app->fire_page_load(ref->label, PageLoad::Started, uri);
  if (e == WEBKIT_LOAD_FINISHED) ref->app->fire_page_load(ref->label, PageLoad::Finished, uri);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  if (!uri || same_origin(uri)) return FALSE;
  // A top-level load of another origin that failed before its response
  // (an unreachable host) was never seen by decide-policy: hand it on now.
  // Loads the shell stopped or refused itself end here too; those are done.
  bool ours = error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                        (error->domain == WEBKIT_POLICY_ERROR &&
                         error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
  auto* ref = static_cast<WindowRef*>(data);
  if (!ours) {
    if (auto w = ref->window.lock()) ref->app->foreign_navigation(*w, uri);
  }
  // No error page in place of the application.
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open arrives here (links with a target arrive in decide-policy).
  // The shell never creates a window for a page: hand the URL on and deny.
  auto* ref = static_cast<WindowRef*>(data);
  auto w = ref->window.lock();
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  if (w) ref->app->new_window(*w, uri ? uri : "");
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* ref = static_cast<WindowRef*>(data);
  auto w = ref->window.lock();
  if (!w) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string url = uri ? uri : "";
    webkit_policy_decision_ignore(decision);
    ref->app->new_window(*w, url);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    std::string url = uri ? uri : "";
    if (same_origin(url)) return FALSE;
    webkit_policy_decision_ignore(decision);
    ref->app->foreign_navigation(*w, url);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string url = uri ? uri : "";
    if (same_origin(url)) return FALSE;
    // Frames may load web pages and the usual inline documents; whether a
    // web page may replace the top page is decided on its response, where
    // WebKit says which frame it is for. Other schemes (mailto:, tel:,
    // file:, qova:) never load in a webview.
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    if (scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob")
      return FALSE;
    webkit_policy_decision_ignore(decision);
    ref->app->foreign_navigation(*w, url);
    return TRUE;
  }
  return FALSE;
}

void GtkShellApp::foreign_navigation(GtkShellWindow& w, const std::string& url) {
  qova::log::debug(kLog, "navigation of {} away from the application cancelled", w.label());
  new_window(w, url);
}

void GtkShellApp::new_window(GtkShellWindow& w, const std::string& url) {
  if (w.config.on_new_window)
    w.config.on_new_window(*this, url);
  else if (builder_.new_window)
    builder_.new_window(*this, url);
}

void GtkShellApp::window_destroyed(const std::string& label) {
  WindowEvent ev{WindowEventKind::Destroyed};
  fire_window_event(label, ev);
  events_.close(label);
  windows_.erase(label);
  if (windows_.empty() && !exiting_) exit(0);
}

void GtkShellApp::exit(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (builder_.run_event) builder_.run_event(*this, RunEvent::ExitRequested);
  end_loop();
}

void GtkShellApp::end_loop() {
  if (quit_) return;
  quit_ = true;
  if (builder_.run_event) builder_.run_event(*this, RunEvent::Exit);
  gtk_main_quit();
}

// ------------------------------------------------------------- the scheme

void GtkShellApp::handle_scheme(WebKitURISchemeRequest* request) {
  const char* p = webkit_uri_scheme_request_get_path(request);
  std::string path = qova::net::percent_decode(p ? p : "/");
  if (path.starts_with(kIpcPrefix)) return serve_ipc(request, path.substr(kIpcPrefix.size()));
  if (path == kEventsPath) return serve_events(request);
  serve_asset(request, path);
}

// Bytes for WebKit that own `buffer` (a vector or a string): WebKit reads
// the answer where it was written, without a copy.
template <class Buffer>
GBytes* owned_bytes(Buffer buffer) {
  auto* heap = new Buffer(std::move(buffer));
  return g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer d) { delete static_cast<Buffer*>(d); }, heap);
}

// Finishes `request` with `gb` (taken).
// Finishes `request` with `stream` (taken) of `length` bytes (-1: until
// its end).
void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const char* type,
                   GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  if (!answer_kind.empty()) soup_message_headers_append(h, "x-qova-answer", std::string(answer_kind).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const char* type,
                  GBytes* gb) {
  finish_stream(request, status, answer_kind, type, g_memory_input_stream_new_from_bytes(gb),
                static_cast<gint64>(g_bytes_get_size(gb)));
  g_bytes_unref(gb);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view answer_kind, const std::string& type,
                 std::vector<std::uint8_t> bytes) {
  finish_bytes(request, status, answer_kind, type.c_str(), owned_bytes(std::move(bytes)));
}

using AnswerValue = std::variant<Json, std::vector<std::uint8_t>>;

// An answer as WebKit takes it.
struct AnswerBytes {
  int status = 200;
  const char* kind = "json";
  const char* type = "application/json";
  std::variant<std::string, std::vector<std::uint8_t>> bytes;
};

AnswerBytes answer_bytes(Result<AnswerValue> r, const std::string& command) {
  AnswerBytes a;
  auto error = [&a](std::string sentence) {
    a.status = 400;
    a.kind = "error";
    a.type = "text/plain; charset=utf-8";
    a.bytes = std::move(sentence);
  };
  if (!r) {
    error(std::move(r.error().message));
  } else if (auto* j = std::get_if<Json>(&*r)) {
    try {
      std::string text;
      qova::base::append_json(text, *j);
      a.bytes = std::move(text);
    } catch (const std::exception&) {
      error("Command " + command + " failed unexpectedly.");
    }
  } else {
    a.kind = "bytes";
    a.type = "application/octet-stream";
    a.bytes = std::move(std::get<std::vector<std::uint8_t>>(*r));
  }
  return a;
}

// Takes the answer by reference: a moved-in copy of the variant is what g++ 12
// at -O3 reads as maybe-uninitialized through the std::function it sits in.
void finish_answer(WebKitURISchemeRequest* request, AnswerBytes& answer) {
  GBytes* gb = std::visit([](auto& b) { return owned_bytes(std::move(b)); }, answer.bytes);
  finish_bytes(request, answer.status, answer.kind, answer.type, gb);
}

std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
}

void GtkShellApp::serve_asset(WebKitURISchemeRequest* request, const std::string& path) {
  if (!builder_.assets) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no web client");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto served = builder_.assets->serve(path);
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  finish_text(request, 200, "", served->mime_type, std::move(served->bytes));
}

// The body's size as the request gives it: WebKit hands a scheme handler no
// Content-Length, so the page's script announces it in "x-qova-length"
// (exact for a raw body and for JSON text sent in parts; for JSON text sent
// whole its UTF-16 length, which the UTF-8 bytes only exceed for non-ASCII
// text). 0 when unknown or beyond kMostBody.
constexpr goffset kMostBody = goffset{1} << 30;
std::size_t announced_size(SoupMessageHeaders* headers) {
  goffset announced = 0;
  if (headers && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    announced = soup_message_headers_get_content_length(headers);
  } else if (const char* length = headers ? soup_message_headers_get_one(headers, "x-qova-length") : nullptr) {
    announced = g_ascii_strtoll(length, nullptr, 10);
  }
  return announced > 0 && announced <= kMostBody ? static_cast<std::size_t>(announced) : 0;
}

// Reads the rest of `in` into `out` from `used` on. A sized buffer grows
// only if more arrives than it has room for (`fixed`: that is refused, and
// false returned); an unsized one doubles.
template <class Buffer>
bool read_stream(GInputStream* in, Buffer& out, std::size_t& used, bool fixed) {
  const bool sized = !out.empty();
  for (;;) {
    if (sized ? used == out.size() : out.size() - used < 64 * 1024) {
      if (fixed) return false;
      out.resize(std::max<std::size_t>(out.size() * 2, used + 256 * 1024));
    }
    gssize n = g_input_stream_read(in, out.data() + used, out.size() - used, nullptr, nullptr);
    if (n <= 0) return true;
    used += static_cast<std::size_t>(n);
  }
}

// The request's body, read into one buffer sized from the request (one
// byte more, so that the end of the stream is read without growing). A raw
// body is read into bytes, JSON text into a string that its largest string
// value may take.
template <class Buffer>
Buffer read_body(WebKitURISchemeRequest* request, SoupMessageHeaders* headers) {
  Buffer out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return out;
  if (std::size_t announced = announced_size(headers)) out.resize(announced + 1);
  std::size_t used = 0;
  read_stream(in, out, used, false);
  out.resize(used);
  g_object_unref(in);
  return out;
}

// A large body comes in parts, each a request of its own with
// "x-qova-part: <upload>/<index>/<count>" and the whole body's size in
// "x-qova-length": WebKit holds the body of a request twice while its
// handler reads it, and parts keep that to a part's worth. The parts of an
// upload come one after the other; they are read into one buffer of the
// whole size. Gives the finished body with its last part, nothing before.
constexpr std::size_t kMostPartedBodies = 4;  // of one page at a time
Result<std::optional<GtkShellWindow::PartedBody>> take_part(GtkShellWindow& w, const std::string& command, bool raw,
                                                            std::string_view part, WebKitURISchemeRequest* request,
                                                            SoupMessageHeaders* headers) {
  const std::string wrong = "The body of command " + command + " came in parts that do not fit together.";
  const auto slash = part.find('/');
  const auto last_slash = part.rfind('/');
  if (slash == std::string_view::npos || slash == last_slash || slash == 0) return qova::base::fail(wrong);
  const std::string upload(part.substr(0, slash));
  auto index = qova::base::parse_decimal_u64(part.substr(slash + 1, last_slash - slash - 1), false);
  auto count = qova::base::parse_decimal_u64(part.substr(last_slash + 1), false);
  const std::size_t total = announced_size(headers);
  if (!index || !count || *count < 2 || *count > total || *index >= *count) return qova::base::fail(wrong);
  auto it = w.parted.find(upload);
  if (*index == 0) {
    if (it != w.parted.end()) w.parted.erase(it);
    if (w.parted.size() >= kMostPartedBodies)
      return qova::base::fail("The page is sending too many large call bodies at once.");
    GtkShellWindow::PartedBody b;
    b.command = command;
    b.count = static_cast<std::uint32_t>(*count);
    if (raw) b.body = std::vector<std::uint8_t>();
    // One byte more, so that a part longer than the rest is seen.
    std::visit([&](auto& buffer) { buffer.resize(total + 1); }, b.body);
    it = w.parted.emplace(upload, std::move(b)).first;
  } else if (it == w.parted.end() || it->second.command != command ||
             std::holds_alternative<std::vector<std::uint8_t>>(it->second.body) != raw || it->second.count != *count ||
             it->second.next != *index ||
             std::visit([](const auto& buffer) { return buffer.size(); }, it->second.body) != total + 1) {
    if (it != w.parted.end()) w.parted.erase(it);
    return qova::base::fail(wrong);
  }
  auto& b = it->second;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  const std::size_t before = b.used;
  bool fits = true;
  if (in) {
    fits = std::visit([&](auto& buffer) { return read_stream(in, buffer, b.used, true); }, b.body);
    g_object_unref(in);
  }
  const bool last = b.next + 1 == b.count;
  if (!fits || b.used == before || b.used > total || (last && b.used != total)) {
    w.parted.erase(it);
    return qova::base::fail(wrong);
  }
  ++b.next;
  if (!last) return std::optional<GtkShellWindow::PartedBody>();
  GtkShellWindow::PartedBody done = std::move(b);
  w.parted.erase(it);
  std::visit([&](auto& buffer) { buffer.resize(total); }, done.body);
  return std::optional<GtkShellWindow::PartedBody>(std::move(done));
}

std::shared_ptr<GtkShellWindow> GtkShellApp::calling_window(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, "x-qova-key") : nullptr;
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // The key is only known to the page API of app-origin top frames, and a
  // page of another origin cannot send custom headers without a preflight
  // that this scheme never answers.
  if (!method || std::string_view(method) != "POST" || !key || key_ != key || (origin && !same_origin(origin)))
    return nullptr;
  WebKitWebView* wv = webkit_uri_scheme_request_get_web_view(request);
  auto w = window_of(wv);
  const char* page = wv ? webkit_web_view_get_uri(wv) : nullptr;
  if (!w || !page || !same_origin(page)) return nullptr;
  return w;
}

// The page's event stream: x-qova-events names the events it listens to
// (a JSON array of strings).
void GtkShellApp::serve_events(WebKitURISchemeRequest* request) {
  auto refuse = [&](int status, const std::string& sentence) {
    finish_text(request, status, "error", "text/plain; charset=utf-8",
                std::vector<std::uint8_t>(sentence.begin(), sentence.end()));
  };
  auto w = calling_window(request);
  if (!w) return refuse(403, std::string(kRefusedCall));
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* named = soup_message_headers_get_one(headers, "x-qova-events");
  auto list = qova::base::read_json(named ? named : "");
  std::vector<std::string> events;
  if (list && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_string()) break;
      events.push_back(e.get<std::string>());
    }
  }
  if (!list || !list->is_array() || events.size() != list->size())
    return refuse(400, "The events to listen to are not a list of names.");
  auto fd = events_.open(w->label(), std::move(events));
  if (!fd) return refuse(500, fd.error().message);
  finish_stream(request, 200, "events", "application/x-ndjson", g_unix_input_stream_new(*fd, TRUE), -1);
}

void GtkShellApp::serve_ipc(WebKitURISchemeRequest* request, const std::string& command) {
  auto answer_error = [&](int status, const std::string& sentence) {
    std::vector<std::uint8_t> b(sentence.begin(), sentence.end());
    finish_text(request, status, "error", "text/plain; charset=utf-8", std::move(b));
  };
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  auto w = calling_window(request);
  if (!w) return answer_error(403, std::string(kRefusedCall));

  const char* kind = soup_message_headers_get_one(headers, "x-qova-payload");
  bool raw = kind && std::string_view(kind) == "raw";
  std::optional<GtkShellWindow::PartedBody> whole;
  if (const char* part = soup_message_headers_get_one(headers, "x-qova-part")) {
    auto taken = take_part(*w, command, raw, part, request, headers);
    if (!taken) {
      return answer_error(400, taken.error().message);
    }
    if (!*taken) return finish_text(request, 200, "part", "text/plain; charset=utf-8", {});
    whole = std::move(*taken);
  }
  std::variant<Json, RawBody> payload;
  if (raw) {
    RawBody rb;
    rb.body = whole ? std::get<std::vector<std::uint8_t>>(std::move(whole->body))
                    : read_body<std::vector<std::uint8_t>>(request, headers);
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
      std::string n(name);
      if (g_ascii_strcasecmp(name, "x-qova-key") == 0 || g_ascii_strcasecmp(name, "x-qova-length") == 0 ||
          g_ascii_strcasecmp(name, "x-qova-part") == 0)
        continue;
      rb.headers.emplace_back(std::move(n), value);
    }
    payload = std::move(rb);
  } else {
    // The body goes with the reading, before the call runs.
    auto args = parse_args(
        command, whole ? std::get<std::string>(std::move(whole->body)) : read_body<std::string>(request, headers));
    if (!args) {
      return answer_error(400, args.error().message);
    }
    payload = std::move(*args);
  }

  g_object_ref(request);
  auto alive = loop_alive_;
  auto main_thread = main_thread_;
  Responder responder(command, [request, alive, main_thread, command](Result<AnswerValue> r) {
    const bool on_main = std::this_thread::get_id() == main_thread;
    const auto start = std::chrono::steady_clock::now();
    // The answer becomes its bytes here, on the thread that produced it; the
    // main thread only hands them to WebKit.
    auto finish = [request, answer = answer_bytes(std::move(r), command)]() mutable {
      finish_answer(request, answer);
      g_object_unref(request);
    };
    if (on_main) {
      finish();
      add_main_thread_answer_time(nanoseconds_since(start));
      return;
    }
    auto timed = [finish = std::move(finish)]() mutable {
      const auto posted = std::chrono::steady_clock::now();
      finish();
      add_main_thread_answer_time(nanoseconds_since(posted));
    };
    if (!post_main(alive, std::move(timed))) {
      // The loop has ended; the page is gone with it.
    }
  });
  router_.route(*this, Invocation{command, std::move(payload), w->label(), std::move(responder)});
}

// -------------------------------------------------------------------- run

void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShellApp*>(data)->handle_scheme(request);
}

WebKitWebView* on_automation_create(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShellApp*>(data)->automation_webview();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<GtkShellApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->builder().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->builder().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create), app);
}

Result<int> GtkShellApp::run() {
  context_ = webkit_web_context_new();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme, this, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  for (auto& p : builder_.plugins) p(*this);

  struct Start {
    GtkShellApp* app;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer d) -> gboolean {
        auto* app = static_cast<Start*>(d)->app;
        if (app->builder_.setup) {
          auto r = app->builder_.setup(*app);
          if (!r) {
            std::string line = "Failed to setup app: " + r.error().message + "\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Start{this}, [](gpointer d) { delete static_cast<Start*>(d); });

  gtk_main();
  loop_alive_->store(false);
  exiting_ = true;
  auto left = windows_;
  for (auto& [k, w] : left)
    if (w->alive()) gtk_widget_destroy(GTK_WIDGET(w->native_window()));
  windows_.clear();
  return exit_code_;
}

}  // namespace

Result<int> run(Builder builder, const RunOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return qova::base::fail("GTK could not open a display.");
  auto app = std::make_unique<GtkShellApp>(std::move(builder), options);
  return app->run();
}

}  // namespace qova::shell::gtk
