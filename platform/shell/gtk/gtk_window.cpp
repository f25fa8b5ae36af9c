// Windows: the GTK window and webview of each, their signals and the
// navigation policy that keeps a window on the application's pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/base/log.h"
#include "platform/shell/gtk/gtk_shell.h"

namespace qova::shell::gtk {

void hold_size(GtkWindow* window, Size size) {
  GdkGeometry geo{};
  geo.min_width = geo.max_width = size.width;
  geo.min_height = geo.max_height = size.height;
  gtk_window_set_geometry_hints(window, nullptr, &geo,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<void> GtkShellWindow::check() const {
  if (!window_) return qova::base::fail("window " + label_ + " is gone");
  if (!app_.on_main_thread()) return qova::base::fail("Window " + label_ + " can only be used on the main thread.");
  return {};
}

Result<Monitor> GtkShellWindow::current_monitor() const {
  QOVA_TRY(check());
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* m = g ? gdk_display_get_monitor_at_window(d, g) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return qova::base::fail("No display is connected.");
  return monitor_of(m);
}

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
void on_destroy(GtkWidget*, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer data);
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data);
gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer data);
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

// A webview in `context` with the page API (keyed with `key`) in its top
// frames.
WebKitWebView* new_webview(WebKitWebContext* context, const std::string& key, bool automated) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = bridge_script(kAppScheme, kHost, key);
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
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               ucm, "settings", settings, "is-controlled-by-automation",
                                               automated ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  return webview;
}

// A top-level window that holds `webview`, set up as `config` asks.
GtkWidget* new_toplevel(const WindowConfig& config, WebKitWebView* webview) {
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
  return win;
}

}  // namespace

Result<std::shared_ptr<Window>> GtkShellApp::create_window(const WindowConfig& config) {
  if (!on_main_thread()) return qova::base::fail("Windows can only be created on the main thread.");
  if (config.label.empty()) return qova::base::fail("A window needs a label.");
  if (window(config.label)) return qova::base::fail("A window labelled " + config.label + " already exists.");
  std::string url = resolve_url(config.url);
  if (!same_origin(url)) return qova::base::fail("A window can only show pages of the application.");

  auto* webview = new_webview(context_, key_, options_.automation);
  GtkWidget* win = new_toplevel(config, webview);
  auto* gw = GTK_WINDOW(win);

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
  connect(webview, "user-message-received", G_CALLBACK(on_user_message));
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

namespace {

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
    w->held->clear();
    ++w->document;
    ref->app->end_event_stream(ref->label);
  }
  if (!same_origin(uri)) return;
  if (e == WEBKIT_LOAD_COMMITTED) w->committed_uri = uri;
  if (e == WEBKIT_LOAD_STARTED) ref->app->fire_page_load(ref->label, PageLoad::Started, uri);
  if (e == WEBKIT_LOAD_FINISHED) ref->app->fire_page_load(ref->label, PageLoad::Finished, uri);
}

gboolean on_user_message(WebKitWebView* wv, WebKitUserMessage* message, gpointer data) {
  auto* app = static_cast<WindowRef*>(data)->app;
  return app->open_events_message(wv, message) || app->take_answer_message(wv, message) ||
                 app->give_back_answer_message(wv, message)
             ? TRUE
             : FALSE;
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

}  // namespace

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

}  // namespace qova::shell::gtk
