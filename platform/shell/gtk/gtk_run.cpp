// The loop: the web context and its scheme, the main-thread queue, events,
// and the application's start and end.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/base/uuid.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/quit_signals.h"

namespace qova::shell::gtk {

// The kernel's random source: no generator of our own to seed at start-up.
std::string random_key() { return qova::base::random_hex(24); }

// ------------------------------------------------------------ main thread

namespace {

struct MainTask {
  std::function<void()> fn;
};

}  // namespace

Result<void> post_main(const std::shared_ptr<std::atomic<bool>>& alive, std::function<void()> task, int priority) {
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

void watch_writable(int fd, EventStreams::Retry retry) {
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        return (*static_cast<EventStreams::Retry*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new EventStreams::Retry(std::move(retry)), [](gpointer data) { delete static_cast<EventStreams::Retry*>(data); });
}

// -------------------------------------------------------------------- end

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

// -------------------------------------------------------------------- run

namespace {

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

// The app a quit signal ends while its loop runs; none before and after.
// Main thread only: GLib hands the signals to its sources there.
GtkShellApp* g_quit_target = nullptr;

// SIGTERM, SIGINT and SIGHUP end the app as its Quit does: the run events
// go out (recordings and stores are finished there) and the exit is 0. The
// handlers are installed once and never removed, so that a second signal
// while the app quits (its loop over, its recording being closed, its
// process on the way out) is caught and changes nothing, instead of ending
// the process by the signal's default action.
void catch_quit_signals(GtkShellApp* app) {
  g_quit_target = app;
  static const bool installed = [] {
    for (int sig : kQuitSignals)
      g_unix_signal_add(
          sig,
          [](gpointer) -> gboolean {
            if (g_quit_target) g_quit_target->exit(0);
            return G_SOURCE_CONTINUE;
          },
          nullptr);
    return true;
  }();
  (void)installed;
  // A restarted process starts with these signals blocked (the process
  // plugin blocks them across its exec): now that they are caught, they
  // are let in, one already pending included.
  const sigset_t quit = quit_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

}  // namespace

Result<int> GtkShellApp::run() {
  context_ = webkit_web_context_new();
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme, this, nullptr);
  // The web-process extension that takes the pages' event streams, from
  // next to the executable. Without it the pages read their streams as
  // answers of the scheme.
  std::error_code ec;
  const auto extensions = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kWebExtensionsFolder;
  if (!ec && std::filesystem::is_directory(extensions, ec)) {
    webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context_,
                                                                   g_variant_new_string(app_origin().c_str()));
  }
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

  catch_quit_signals(this);
  gtk_main();
  // The handlers stay: a quit signal from here on changes nothing.
  g_quit_target = nullptr;
  loop_alive_->store(false);
  exiting_ = true;
  auto left = windows_;
  for (auto& [k, w] : left)
    if (w->alive()) gtk_widget_destroy(GTK_WIDGET(w->native_window()));
  windows_.clear();
  return exit_code_;
}

namespace {

// The display variables GDK goes by, as they were found.
std::string no_display_sentence() {
  std::string found;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    found += found.empty() ? "" : ", ";
    found += std::string(name) + " is \"" + value + "\"";
  }
  if (found.empty()) found = "neither DISPLAY nor WAYLAND_DISPLAY is set";
  return "The app needs a display, and none could be opened (" + found + ").";
}

}  // namespace

Result<int> run(Builder builder, const RunOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return qova::base::fail(kNoDisplayCode, no_display_sentence());
  auto app = std::make_unique<GtkShellApp>(std::move(builder), options);
  return app->run();
}
}  // namespace qova::shell::gtk
