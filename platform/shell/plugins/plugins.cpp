#include "platform/shell/plugins/plugins.h"

#include "platform/base/process_args.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "platform/rt/pool.h"
#include "platform/shell/capabilities.h"
#include "platform/shell/plugins/args.h"
#include "platform/shell/plugins/opener.h"
#include "platform/shell/plugins/resources.h"

namespace qova::shell::plugins {
namespace {

using base::fail;
using base::Result;

void answer_void(PluginCall& call, const Result<void>& r) {
  if (!r) return call.responder.reject(r.error().message);
  call.responder.resolve(nullptr);
}

// Runs `work` on the blocking pool with the call.
template <class F>
void on_blocking_pool(PluginCall call, F work) {
  auto shared = std::make_shared<PluginCall>(std::move(call));
  rt::spawn_blocking([shared, work = std::move(work)]() mutable { work(*shared); });
}

Result<void> refuse_with(const Args& a) {
  auto with = QOVA_TRY(a.opt_text("with"));
  if (with) return fail("Opening with a chosen application is not supported; the default application is used.");
  return {};
}

Result<std::vector<dialogs::FileFilter>> filters_of(const Args& a, const Json& options) {
  std::vector<dialogs::FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(a.bad("options", "`filters` must be a list"));
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return std::unexpected(a.bad("options", "each filter needs a `name` and a list of `extensions`"));
    dialogs::FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      if (!e.is_string()) return std::unexpected(a.bad("options", "extensions must be texts"));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

std::optional<std::string> text_in(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_in(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The process that replaces this one at exit, once asked for.
struct Relaunch {
  std::mutex mu;
  bool armed = false;
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};
Relaunch& relaunch() {
  static Relaunch r;
  return r;
}
void relaunch_at_exit() {
  auto& r = relaunch();
  std::lock_guard g(r.mu);
  if (!r.armed) return;
  r.armed = false;
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (auto& a : r.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors opened by libraries without close-on-exec would outlive
  // this process: none goes over to the new one.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(r.executable.c_str(), argv.data());
  std::fprintf(stderr, "[process] restart failed: %s could not be started\n", r.executable.c_str());
}

}  // namespace

namespace {

// A plugin's commands as a table: each row names a command and the function
// that runs it with the plugin's service, which the rows share.
template <class S>
struct Row {
  const char* name;
  void (*body)(const std::shared_ptr<S>& service, PluginCall call);
};

template <class S, std::size_t N>
void register_rows(App& app, const char* plugin, std::shared_ptr<S> service, const Row<S> (&rows)[N]) {
  for (const auto& row : rows)
    app.register_plugin_command(plugin, row.name,
                                [service, body = row.body](PluginCall call) { body(service, std::move(call)); });
}

}  // namespace

// ------------------------------------------------------------------ opener

namespace {

void open_url(const std::shared_ptr<OpenerOptions>&, PluginCall call) {
  Args a(call);
  auto url = a.text("url");
  if (!url) return call.responder.reject(url.error().message);
  if (auto w = refuse_with(a); !w) return call.responder.reject(w.error().message);
  if (!call.url_in_scope("opener:url", *url)) return call.responder.reject(acl_refusal(call));
  on_blocking_pool(std::move(call), [u = *url](PluginCall& c) { answer_void(c, opener::open_url(u)); });
}

void open_path(const std::shared_ptr<OpenerOptions>&, PluginCall call) {
  Args a(call);
  auto path = a.text("path");
  if (!path) return call.responder.reject(path.error().message);
  if (auto w = refuse_with(a); !w) return call.responder.reject(w.error().message);
  auto canon = canonical_path(*path);
  if (!canon || !call.path_in_scope("opener:path", *path)) return call.responder.reject(acl_refusal(call));
  on_blocking_pool(std::move(call), [p = *canon](PluginCall& c) { answer_void(c, opener::open_path(p)); });
}

void reveal_item_in_dir(const std::shared_ptr<OpenerOptions>& options, PluginCall call) {
  Args a(call);
  std::vector<std::string> paths;
  if (auto it = a.json().find("paths"); it != a.json().end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) return call.responder.reject(a.bad("paths", "invalid type: expected texts").message);
      paths.push_back(p.get<std::string>());
    }
  } else {
    auto path = a.text("path");
    if (!path) return call.responder.reject(path.error().message);
    paths.push_back(*path);
  }
  on_blocking_pool(std::move(call), [paths, bus = options->bus_address](PluginCall& c) {
    for (const auto& p : paths) {
      if (auto r = opener::reveal_item_in_dir(p, bus); !r) return c.responder.reject(r.error().message);
    }
    c.responder.resolve(nullptr);
  });
}

constexpr Row<OpenerOptions> kOpenerRows[] = {
    {"open_url", open_url},
    {"open_path", open_path},
    {"reveal_item_in_dir", reveal_item_in_dir},
};

}  // namespace

void install_opener_plugin(App& app, OpenerOptions options) {
  register_rows(app, "opener", std::make_shared<OpenerOptions>(std::move(options)), kOpenerRows);
}

// ----------------------------------------------------------------- dialogs

namespace {

using dialogs::Dialogs;

Result<dialogs::MessageOptions> message_options(const PluginCall& call, const Args& a) {
  dialogs::MessageOptions o;
  o.message = QOVA_TRY(a.text("message"));
  o.parent_label = call.label;
  o.title = text_in(a.json(), "title").value_or("");
  auto kind = text_in(a.json(), "kind").value_or("info");
  if (kind == "warning")
    o.kind = dialogs::MessageKind::Warning;
  else if (kind == "error")
    o.kind = dialogs::MessageKind::Error;
  else if (kind != "info")
    return std::unexpected(a.bad("kind", "expected \"info\", \"warning\" or \"error\""));
  auto buttons = text_in(a.json(), "buttons").value_or("Ok");
  if (buttons == "OkCancel")
    o.buttons = dialogs::MessageButtons::OkCancel;
  else if (buttons == "YesNo")
    o.buttons = dialogs::MessageButtons::YesNo;
  else if (buttons != "Ok")
    return std::unexpected(a.bad("buttons", "expected \"Ok\", \"OkCancel\" or \"YesNo\""));
  o.ok_label = text_in(a.json(), "okButtonLabel").value_or("");
  o.cancel_label = text_in(a.json(), "cancelButtonLabel").value_or("");
  return o;
}

void show_message(const std::shared_ptr<Dialogs>& d, PluginCall call) {
  Args a(call);
  auto o = message_options(call, a);
  if (!o) return call.responder.reject(o.error().message);
  auto responder = std::move(call.responder).share();
  d->show_message(*o, [responder](const Result<bool>& r) {
    if (!r) return responder->reject(r.error().message);
    responder->resolve(*r);
  });
}

Result<dialogs::OpenOptions> open_options(const PluginCall& call, const Args& a) {
  auto options = QOVA_TRY(a.object("options"));
  dialogs::OpenOptions o;
  o.filters = QOVA_TRY(filters_of(a, options));
  o.title = text_in(options, "title").value_or("");
  if (auto p = text_in(options, "defaultPath")) o.start_in = *p;
  o.multiple = bool_in(options, "multiple", false);
  o.directory = bool_in(options, "directory", false);
  o.parent_label = call.label;
  return o;
}

void pick_open(const std::shared_ptr<Dialogs>& d, PluginCall call) {
  Args a(call);
  auto o = open_options(call, a);
  if (!o) return call.responder.reject(o.error().message);
  bool multiple = o->multiple;
  auto responder = std::move(call.responder).share();
  d->pick_open_paths(*o, [responder, multiple](const Result<std::vector<dialogs::Path>>& r) {
    if (!r) return responder->reject(r.error().message);
    if (r->empty()) return responder->resolve(nullptr);
    if (!multiple) return responder->resolve(r->front().string());
    Json list = Json::array();
    for (const auto& p : *r) list.push_back(p.string());
    responder->resolve(std::move(list));
  });
}

Result<dialogs::SaveOptions> save_options(const PluginCall& call, const Args& a) {
  auto options = QOVA_TRY(a.object("options"));
  dialogs::SaveOptions o;
  o.filters = QOVA_TRY(filters_of(a, options));
  o.title = text_in(options, "title").value_or("");
  if (auto p = text_in(options, "defaultPath")) {
    // A folder, or a file path whose name is the suggestion.
    std::filesystem::path path(*p);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      o.start_in = path;
    } else {
      if (path.has_parent_path()) o.start_in = path.parent_path();
      o.file_name = path.filename().string();
    }
  }
  o.parent_label = call.label;
  return o;
}

void pick_save(const std::shared_ptr<Dialogs>& d, PluginCall call) {
  Args a(call);
  auto o = save_options(call, a);
  if (!o) return call.responder.reject(o.error().message);
  auto responder = std::move(call.responder).share();
  d->pick_save_path(*o, [responder](const Result<std::optional<dialogs::Path>>& r) {
    if (!r) return responder->reject(r.error().message);
    if (!*r) return responder->resolve(nullptr);
    responder->resolve((*r)->string());
  });
}

constexpr Row<Dialogs> kDialogRows[] = {
    {"message", show_message},
    {"open", pick_open},
    {"save", pick_save},
};

}  // namespace

void install_dialog_plugin(App& app, std::shared_ptr<dialogs::Dialogs> d) {
  if (!d) d = dialogs::make_gtk_dialogs(&app);
  app.manage<dialogs::Dialogs>(d);
  register_rows(app, "dialog", std::move(d), kDialogRows);
}

// --------------------------------------------------------------- clipboard

namespace {

void write_text(const std::shared_ptr<clipboard::Clipboard>& c, PluginCall call) {
  Args a(call);
  auto text = a.text("text");
  if (!text) return call.responder.reject(text.error().message);
  answer_void(call, c->write_text(*text));
}

constexpr Row<clipboard::Clipboard> kClipboardRows[] = {
    {"write_text", write_text},
};

}  // namespace

void install_clipboard_plugin(App& app, std::shared_ptr<clipboard::Clipboard> c) {
  if (!c) c = clipboard::make_gtk_clipboard();
  app.manage<clipboard::Clipboard>(c);
  register_rows(app, "clipboard", std::move(c), kClipboardRows);
}

// ----------------------------------------------------------- notifications

namespace {

using notifications::Notifier;

Result<notifications::Notification> notification_of(const Args& a) {
  auto options = QOVA_TRY(a.object("options"));
  const Json& src = options.empty() ? a.json() : options;
  notifications::Notification note;
  auto title = text_in(src, "title");
  if (!title) return std::unexpected(a.bad("title", "the notification needs a title"));
  note.title = *title;
  note.body = text_in(src, "body").value_or("");
  note.icon = text_in(src, "icon").value_or("");
  return note;
}

void notify(const std::shared_ptr<Notifier>& n, PluginCall call) {
  Args a(call);
  auto note = notification_of(a);
  if (!note) return call.responder.reject(note.error().message);
  on_blocking_pool(std::move(call), [n, note = std::move(*note)](PluginCall& c) {
    auto id = n->notify(note);
    if (!id) return c.responder.reject(id.error().message);
    c.responder.resolve(*id);
  });
}

void is_permission_granted(const std::shared_ptr<Notifier>& n, PluginCall call) {
  on_blocking_pool(std::move(call), [n](PluginCall& c) { c.responder.resolve(n->available()); });
}

void request_permission(const std::shared_ptr<Notifier>& n, PluginCall call) {
  on_blocking_pool(std::move(call), [n](PluginCall& c) { c.responder.resolve(n->available() ? "granted" : "denied"); });
}

Result<std::vector<std::uint32_t>> notification_ids(const Args& a) {
  std::vector<std::uint32_t> ids;
  auto it = a.json().find("notifications");
  if (it == a.json().end() || !it->is_array())
    return std::unexpected(a.bad("notifications", "expected a list of {id}"));
  for (const auto& entry : *it) {
    auto id = entry.is_object() ? entry.find("id") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_number_unsigned())
      return std::unexpected(a.bad("notifications", "expected a list of {id}"));
    ids.push_back(id->get<std::uint32_t>());
  }
  return ids;
}

void remove_active(const std::shared_ptr<Notifier>& n, PluginCall call) {
  Args a(call);
  auto ids = notification_ids(a);
  if (!ids) return call.responder.reject(ids.error().message);
  on_blocking_pool(std::move(call), [n, ids = std::move(*ids)](PluginCall& c) {
    for (auto id : ids)
      if (auto r = n->close(id); !r) return c.responder.reject(r.error().message);
    c.responder.resolve(nullptr);
  });
}

constexpr Row<Notifier> kNotificationRows[] = {
    {"notify", notify},
    {"is_permission_granted", is_permission_granted},
    {"request_permission", request_permission},
    {"remove_active", remove_active},
};

}  // namespace

void install_notification_plugin(App& app, std::shared_ptr<notifications::Notifier> n) {
  if (!n) {
    notifications::DBusNotifierOptions o;
    o.desktop_entry = app.identifier();
    n = notifications::make_dbus_notifier(o);
  }
  app.manage<notifications::Notifier>(n);
  register_rows(app, "notification", std::move(n), kNotificationRows);
}

// ---------------------------------------------------------- launch at login

namespace {

using autostart::LaunchAtLogin;

void enable(const std::shared_ptr<LaunchAtLogin>& l, PluginCall call) { answer_void(call, l->enable()); }
void disable(const std::shared_ptr<LaunchAtLogin>& l, PluginCall call) { answer_void(call, l->disable()); }
void is_enabled(const std::shared_ptr<LaunchAtLogin>& l, PluginCall call) {
  auto r = l->is_enabled();
  if (!r) return call.responder.reject(r.error().message);
  call.responder.resolve(*r);
}

constexpr Row<LaunchAtLogin> kAutostartRows[] = {
    {"enable", enable},
    {"disable", disable},
    {"is_enabled", is_enabled},
};

}  // namespace

void install_autostart_plugin(App& app, autostart::Options options) {
  auto l = std::make_shared<autostart::LaunchAtLogin>(std::move(options));
  app.manage<autostart::LaunchAtLogin>(l);
  register_rows(app, "autostart", std::move(l), kAutostartRows);
}

// -------------------------------------------------------- global shortcuts

void install_global_shortcut_plugin(App& app, ShortcutHandler handler, const std::string& display) {
  auto s = shortcuts::GlobalShortcuts::connect(display);
  if (!s) {
    std::fprintf(stderr, "[global-shortcut] %s\n", s.error().message.c_str());
    return;
  }
  std::shared_ptr<shortcuts::GlobalShortcuts> shared(std::move(*s));
  App* ap = &app;
  shared->set_handler([ap, handler](const shortcuts::Hotkey& hotkey, shortcuts::KeyState state) {
    if (!handler) return;
    auto posted = ap->run_on_main([ap, handler, hotkey, state] { handler(*ap, hotkey, state); });
    (void)posted;  // the run loop has ended: nothing to deliver to
  });
  app.manage<shortcuts::GlobalShortcuts>(shared);
}

// ----------------------------------------------------------------- process

ProcessControl::ProcessControl() {
  std::error_code ec;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  arguments_ = qova::base::own_command_line();
  if (arguments_.empty()) arguments_.push_back(executable_.string());
}

void ProcessControl::exit(App& app, int code) { app.exit(code); }

Result<void> ProcessControl::restart(App& app) {
  if (executable_.empty()) return fail("The application cannot restart itself: its executable is unknown.");
  {
    auto& r = relaunch();
    std::lock_guard g(r.mu);
    r.executable = executable_;
    r.arguments = arguments_;
    if (!r.armed) {
      static std::once_flag once;
      std::call_once(once, [] { std::atexit(relaunch_at_exit); });
    }
    r.armed = true;
  }
  app.exit(0);
  return {};
}

namespace {

void exit_process(const std::shared_ptr<ProcessControl>& p, PluginCall call) {
  Args a(call);
  auto code = a.opt_integer("code");
  if (!code) return call.responder.reject(code.error().message);
  int c = static_cast<int>(code->value_or(0));
  call.responder.resolve(nullptr);
  p->exit(call.app, c);
}

void restart_process(const std::shared_ptr<ProcessControl>& p, PluginCall call) {
  App& a = call.app;
  call.responder.resolve(nullptr);
  if (auto r = p->restart(a); !r) std::fprintf(stderr, "[process] %s\n", r.error().message.c_str());
}

constexpr Row<ProcessControl> kProcessRows[] = {
    {"exit", exit_process},
    {"restart", restart_process},
};

}  // namespace

void install_process_plugin(App& app) {
  auto p = std::make_shared<ProcessControl>();
  app.manage<ProcessControl>(p);
  register_rows(app, "process", std::move(p), kProcessRows);
}

// ---------------------------------------------------------------- all

updater::Config default_updater_config(const net::Endpoints& endpoints, std::string current_version) {
  updater::Config c;
  // Without a release host the endpoint stays empty: "https://" + "" + path
  // would otherwise read the path's first segment as a host name.
  c.endpoints = {endpoints.release_host.empty() ? std::string() : endpoints.updater_url()};
  c.public_key = endpoints.updater_public_key;
  c.current_version = std::move(current_version);
  c.http.user_agent = "qova-desktop/" + c.current_version;
  if (auto bundle = updater::running_bundle()) c.install_dir = *bundle;
  return c;
}

void install_all(App& app, AllPlugins options) {
  install_resources(app);
  if (options.notifications) install_notification_plugin(app);
  install_opener_plugin(app);
  install_updater_plugin(app, std::move(options.updater));
  install_process_plugin(app);
  install_fs_plugin(app);
  install_dialog_plugin(app);
  install_autostart_plugin(app, std::move(options.autostart));
  install_clipboard_plugin(app);
  install_global_shortcut_plugin(app, std::move(options.shortcut_handler));
  install_window_extras(app);
}

}  // namespace qova::shell::plugins
