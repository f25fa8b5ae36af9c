/*
 * Makes the application single-instance over the session bus and carries links from a later launch
 * to the running one. claim_single_instance() either owns the bus name or calls Open on its owner.
 * In the owner, on_method_call() asks the bus for the caller's uid, on_caller_uid() answers, and
 * Impl::dispatch() passes the batch to DeepLinks::deliver(). Batches wait twice if need be: in
 * Impl until install_deep_link_plugin() sets the handler, and in DeepLinks until
 * listen_for_links(). The launch's own links go a separate way, through take_launch_links().
 */
#include "src/shell/app_link/deep_links.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/log.h"
#include "platform/base/process_args.h"
#include "platform/base/utf8.h"
#include "src/shell/app_link/app_link.h"
#include "src/shell/app_link/url.h"

namespace qova_desktop_app_lib::app_link {

// Used once the name is owned. Until then the claim works on a bare Impl, so a forwarded or failed
// claim builds no instance.
struct SingleInstanceAccess {
  static std::shared_ptr<SingleInstance> make() { return std::shared_ptr<SingleInstance>(new SingleInstance()); }
  static void set(SingleInstance& s, std::string name, std::shared_ptr<SingleInstance::Impl> impl) {
    s.name_ = std::move(name);
    s.impl_ = std::move(impl);
  }
};

namespace {

using qova::base::fail;
using qova::base::Result;

constexpr std::string_view kLog = "qova_desktop_app_lib::app_link";
// A flag sent with RequestName: when the name is taken the bus answers at once instead of putting
// this process in line for it. The two constants below are answers to that call, so the equal
// value of kAlreadyOwner is unrelated.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// GLib wants the error pointer to be null when it is passed in. One GErrorPtr may therefore serve
// several calls in a row only if each earlier one succeeded.
struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() { g_clear_error(&e); }
  std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

// A bus name may hold "-" but an object path may not: "com.example.my-app" gives
// "/com/example/my_app". Both launches work the path out from the name, so a change here keeps an
// old and a new build from reaching each other.
std::string object_path_for(const std::string& name) {
  std::string p = "/";
  for (char c : name) p += (c == '.') ? '/' : (c == '-' ? '_' : c);
  return p;
}
// Interface names refuse "-" as well but keep their dots: "com.example.my-app" gives
// "com.example.my_app.DeepLinks".
std::string interface_for(const std::string& name) {
  std::string i;
  for (char c : name) i += (c == '-') ? '_' : c;
  return i + ".DeepLinks";
}

// GDBus checks incoming calls against this description, so a call with other argument types is
// refused before on_method_call() unpacks them.
std::string introspection_xml(const std::string& iface) {
  return "<node><interface name='" + iface +
         "'><method name='Open'><arg type='as' name='links' direction='in'/></method></interface></node>";
}

Result<GDBusConnection*> connect_bus(const std::string& address) {
  GErrorPtr err;
  GDBusConnection* conn = nullptr;
  // Without an address this is the process's shared session connection, with one it is a
  // connection of its own. Either way the caller gets a reference it must release.
  if (address.empty()) {
    conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  } else {
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
  }
  if (!conn) return fail(kNoBusCode, "The session bus could not be reached: " + err.text() + ".");
  return conn;
}

GVariant* strv_variant(const std::vector<std::string>& links) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // A bus string must be UTF-8; links_in_arguments has already dropped the
  // links that are not, and any other is not handed over rather than
  // repaired into a different link.
  for (const auto& l : links)
    if (qova::base::is_valid_utf8(l)) g_variant_builder_add(&b, "s", l.c_str());
  // The result is a floating reference that the bus call takes over, so each call needs a newly
  // built one.
  return g_variant_new("(as)", &b);
}

}  // namespace

struct SingleInstance::Impl {
  GDBusConnection* conn = nullptr;
  guint registration = 0;
  std::string name;
  std::mutex mu;
  Handler handler;
  std::vector<std::vector<std::string>> waiting;

  // The name is released by hand because the shared session connection may live on after the
  // unref. After a claim that did not get the name, the bus merely answers that this process does
  // not own it. The wait is limited to one second and its outcome is dropped.
  ~Impl() {
    if (conn) {
      if (registration) g_dbus_connection_unregister_object(conn, registration);
      g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  1000, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  // The lock covers the choice between queueing and calling, not the call: the handler runs on a
  // copy with the lock free, so it may call set_handler() without a deadlock.
  void dispatch(std::vector<std::string> links) {
    Handler h;
    {
      std::lock_guard g(mu);
      if (!handler) {
        waiting.push_back(std::move(links));
        return;
      }
      h = handler;
    }
    h(std::move(links));
  }
};

namespace {

// One forwarded call waiting for the bus to name its caller's uid.
struct PendingOpen {
  // Weak, because the instance can go away during the wait for the bus; the links are then
  // dropped.
  std::weak_ptr<SingleInstance::Impl> owner;
  GDBusMethodInvocation* invocation;  // owned
  std::vector<std::string> links;
};

// Takes back the PendingOpen that on_method_call() released, and answers its invocation once on
// either path.
void on_caller_uid(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingOpen> p(static_cast<PendingOpen*>(data));
  GErrorPtr err;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err.e);
  // Stays false when the bus gives no answer in time or an error, so an unknown caller is refused
  // like one of another user.
  bool same_user = false;
  if (reply) {
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    same_user = uid == static_cast<guint32>(geteuid());
  }
  if (!same_user) {
    qova::log::warn(kLog, "refused deep links from a caller of another user");
    g_dbus_method_invocation_return_dbus_error(p->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only the same user may hand links to the running application.");
    return;
  }
  // Answered before the links are handled, so the second launch does not wait for the handler's
  // work.
  g_dbus_method_invocation_return_value(p->invocation, nullptr);
  if (auto owner = p->owner.lock()) owner->dispatch(std::move(p->links));
}

void on_method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* weak = static_cast<std::weak_ptr<SingleInstance::Impl>*>(data);
  if (g_strcmp0(method, "Open") != 0 || !sender) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method.");
    return;
  }
  // Handed over as the callback's data and freed there. The weak pointer is copied because the
  // registered one is deleted when the object is unregistered.
  auto* p = new PendingOpen{*weak, invocation, {}};
  GVariantIter* iter = nullptr;
  g_variant_get(params, "(as)", &iter);
  // "&s" lends each string out of the variant; emplace_back makes the copy that outlives the
  // call's parameters.
  const gchar* s = nullptr;
  while (g_variant_iter_next(iter, "&s", &s)) p->links.emplace_back(s);
  g_variant_iter_free(iter);
  // The message names its sender but not the user behind it, so the bus is asked. The call is
  // asynchronous to keep the thread that serves the bus object free meanwhile.
  g_dbus_connection_call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_caller_uid, p);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// A name held by another process is not an error here: it comes back as a code for the caller to
// judge. Failing means the bus gave no answer.
Result<guint32> request_name(GDBusConnection* conn, const std::string& name) {
  GErrorPtr err;
  GVariant* r =
      g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err.e);
  if (!r) return fail(kNoBusCode, "The application's bus name could not be requested: " + err.text() + ".");
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  return code;
}

}  // namespace

SingleInstance::~SingleInstance() = default;

void SingleInstance::set_handler(Handler handler) {
  std::vector<std::vector<std::string>> waiting;
  {
    std::lock_guard g(impl_->mu);
    impl_->handler = handler;
    // An empty handler leaves the queue alone, and later batches join it until a real handler is
    // set.
    if (handler) waiting.swap(impl_->waiting);
  }
  // Runs on the calling thread before set_handler() returns, oldest batch first and with the lock
  // free.
  for (auto& batch : waiting) handler(std::move(batch));
}

Result<Claim> claim_single_instance(const SingleInstanceOptions& options, const std::vector<std::string>& links) {
  // A unique name such as ":1.5" is a valid bus name too, but the bus hands those out itself and
  // they cannot be requested.
  if (!g_dbus_is_name(options.bus_name.c_str()) || g_dbus_is_unique_name(options.bus_name.c_str()))
    return fail(kNoBusCode, "The name " + options.bus_name + " is not a valid bus name.");
  auto conn = QOVA_TRY(connect_bus(options.bus_address));

  auto impl = std::make_shared<SingleInstance::Impl>();
  // From here on Impl owns the connection, so each early return below also releases it.
  impl->conn = conn;
  impl->name = options.bus_name;
  const std::string path = object_path_for(options.bus_name);
  const std::string iface = interface_for(options.bus_name);

  // The object is in place before the name is owned, so that no caller
  // ever finds the name without it.
  GErrorPtr err;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml(iface).c_str(), &err.e);
  if (!node) return fail(kNoBusCode, "The bus interface could not be described: " + err.text() + ".");
  // The callback data is a weak pointer on the heap, deleted through the callback given here. A
  // strong one would keep Impl alive for as long as the object is registered, and it is Impl's
  // destructor that unregisters it.
  impl->registration = g_dbus_connection_register_object(
      impl->conn, path.c_str(), node->interfaces[0], &kVTable, new std::weak_ptr<SingleInstance::Impl>(impl),
      [](gpointer d) { delete static_cast<std::weak_ptr<SingleInstance::Impl>*>(d); }, &err.e);
  g_dbus_node_info_unref(node);
  if (!impl->registration) return fail(kNoBusCode, "The bus object could not be registered: " + err.text() + ".");

  // Two rounds cover an owner that quits in between: round 0 finds the name taken, Open fails
  // because the owner is gone, and round 1 asks again and can become the owner. Any other failure
  // of Open ends the claim at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto code = QOVA_TRY(request_name(impl->conn, options.bus_name));
    if (code == kPrimaryOwner || code == kAlreadyOwner) {
      auto instance = SingleInstanceAccess::make();
      SingleInstanceAccess::set(*instance, options.bus_name, std::move(impl));
      return Claim{Role::Primary, std::move(instance)};
    }
    GErrorPtr call_err;
    // Called with an empty list too: that is how a plain second launch asks the running
    // application to show itself.
    GVariant* r = g_dbus_connection_call_sync(impl->conn, options.bus_name.c_str(), path.c_str(), iface.c_str(), "Open",
                                              strv_variant(links), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(options.forward_timeout.count()), nullptr, &call_err.e);
    if (r) {
      g_variant_unref(r);
      return Claim{Role::Forwarded, nullptr};
    }
    // The owner may have ended between the two calls: try to own the name
    // once more.
    bool gone = g_error_matches(call_err.e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(call_err.e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (!gone || attempt == 1)
      return fail(kForwardFailedCode, "The running application did not take the links: " + call_err.text() + ".");
  }
  return fail(kForwardFailedCode, "The running application did not take the links.");
}

std::vector<std::string> links_in_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Starts at 1 because the first argument is the program itself. Order and repeats are kept.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& text = args[i];
    auto url = parse_link(text);
    if (!url || url->scheme != "qova") continue;
    // Arguments are bytes. A link that is not UTF-8 would reach the page
    // repaired, with a token or route that is not the one in the link.
    if (!qova::base::is_valid_utf8(text)) {
      std::fprintf(stderr, "[app_link] a qova: link that is not valid UTF-8 was dropped\n");
      continue;
    }
    out.push_back(text);
  }
  return out;
}

// Wider than the test in links_in_arguments(): text that starts with "qova:" in any letter case
// counts even when it does not parse, so a broken link is also hidden and left out of a restart.
bool is_link_argument(std::string_view argument) {
  if (auto url = parse_link(argument); url && url->scheme == "qova") return true;
  return argument.size() >= 5 && qova::base::iequals_ascii(argument.substr(0, 5), "qova:");
}

// Leaves the links out so that a restart does not deliver them a second time. The program name
// stays whatever it looks like.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || !is_link_argument(args[i])) out.push_back(args[i]);
  return out;
}

void hide_launch_links() {
  auto hidden = qova::base::edit_own_arguments([](std::size_t index, std::string& argument) {
    if (index == 0 || !is_link_argument(argument)) return;
    auto colon = argument.find(':');
    if (colon != std::string::npos) argument.replace(colon + 1, std::string::npos, argument.size() - colon - 1, '*');
  });
  if (!hidden)
    std::fprintf(stderr, "[app_link] the launch links stay readable in the process's arguments: %s\n",
                 hidden.error().message.c_str());
}

// A number is the exit code for a process that should end: 0 when the links were handed over, 1
// when the running application did not take them. A pointer means carry on, and it is null when
// there is no single-instance link to others.
std::variant<std::shared_ptr<SingleInstance>, int> start_single_instance(const std::string& identifier,
                                                                         const std::vector<std::string>& links) {
  SingleInstanceOptions options;
  options.bus_name = identifier;
  auto claim = claim_single_instance(options, links);
  if (!claim) {
    // This code means another process holds the name, so starting up here would make a second
    // instance. Other failures come from the bus itself and must not keep the application from
    // starting.
    if (claim.error().code == kForwardFailedCode) {
      std::fprintf(stderr, "[app_link] %s\n", claim.error().message.c_str());
      return 1;
    }
    std::fprintf(stderr, "[app_link] running without single-instance forwarding: %s\n", claim.error().message.c_str());
    return std::shared_ptr<SingleInstance>();
  }
  if (claim->role == Role::Forwarded) return 0;
  return claim->instance;
}

// Gives a copy and keeps the links, so repeated calls answer the same. No links is nothing rather
// than an empty list, which get_current passes on as null.
std::optional<std::vector<std::string>> DeepLinks::current() const {
  if (launch_.empty()) return std::nullopt;
  return launch_;
}

namespace {
qova::shell::Json links_json(const std::vector<std::string>& links) {
  qova::shell::Json a = qova::shell::Json::array();
  for (const auto& l : links) a.push_back(l);
  return a;
}
}  // namespace

void DeepLinks::listen(std::function<void(const qova::shell::Json&)> handler) {
  handler_ = std::move(handler);
  // Moved out before the loop, so a batch delivered from inside the handler goes straight to it
  // and does not change the list being walked.
  auto waiting = std::exchange(waiting_, {});
  for (const auto& batch : waiting) handler_(links_json(batch));
}

// Unlike Impl, there is no lock here, so deliver() and listen() must run on the same thread.
void DeepLinks::deliver(std::vector<std::string> links) {
  if (!handler_) {
    waiting_.push_back(std::move(links));
    return;
  }
  handler_(links_json(links));
}

void install_deep_link_plugin(qova::shell::App& app, std::shared_ptr<SingleInstance> instance,
                              std::vector<std::string> launch_links) {
  auto links = std::make_shared<DeepLinks>(std::move(launch_links));
  // The app state, the command and the instance's handler share this one object, so a batch and
  // the later listen() meet in the same queue.
  app.manage<DeepLinks>(links);
  app.register_plugin_command("deep-link", "get_current", [links](qova::shell::PluginCall call) {
    auto current = links->current();
    call.responder.resolve(current ? links_json(*current) : qova::shell::Json(nullptr));
  });
  // Without an instance the page can still ask for the launch links; there are just no later ones.
  if (!instance) return;
  // May run at once for batches that came in since the name was claimed. The app is held by
  // reference and must outlive the handler.
  instance->set_handler([&app, links](std::vector<std::string> batch) {
    if (batch.empty()) {
      app.reopen();
      return;
    }
    links->deliver(std::move(batch));
  });
}

// The links are copied, not used up, so get_current still answers with them afterwards.
void take_launch_links(qova::shell::App& app) {
  auto* links = app.state<DeepLinks>();
  if (!links) return;
  auto current = links->current();
  if (!current) return;
  store_launch_links(app, *current);
}

// Belongs after take_launch_links(): waiting batches are handled at once here, and storing the
// older launch links later would replace a newer token or route in the slots.
void listen_for_links(qova::shell::App& app) {
  auto* links = app.state<DeepLinks>();
  if (!links) return;
  links->listen([&app](const qova::shell::Json& payload) { handle_new_urls(app, payload); });
}

}  // namespace qova_desktop_app_lib::app_link
