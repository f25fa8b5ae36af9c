// The AppIndicator tray against a fake StatusNotifierWatcher on the private
// session bus: the exported menu, clicks, and menu replacement. Needs a
// display and a session bus (scripts/with-services gives both); skipped
// without them.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/shell/headless/headless_app.h"
#include "src/shell/tray/tray.h"
#include "support/pump_until.h"

namespace qova_desktop_app_lib::tray {
namespace {

using commands::Json;
using namespace std::chrono_literals;

using qova::testing::pump_until;

// Runs `fn` on another thread (bus calls that the main loop of this thread
// must answer) while this thread runs its loop.
template <class F>
auto off_main(F fn) -> decltype(fn()) {
  // Filled by the worker and read here only after the join, so it needs no lock of its own.
  std::optional<decltype(fn())> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out = fn();
    // Set after the result is stored, so a waiter that sees the flag knows the call has finished.
    done = true;
  });
  // A synchronous call made on this thread would block the very loop that has to answer it. The 20
  // s limit is well above the 5 s timeout of each bus call used here, so a call without an answer
  // fails by itself first.
  pump_until([&] { return done.load(); }, 20s);
  // The lambda refers to locals of this function, so the thread must end before they do, even when
  // the pumping above timed out. The join also guarantees that the result has been written.
  t.join();
  return std::move(*out);
}

// GDBus checks incoming calls against this description, so the method handler can unpack its
// string argument without testing the type.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// The desktop's side: owns org.kde.StatusNotifierWatcher on its own
// connection and thread, and records the items that register.
class FakeWatcher {
 public:
  // Blocks until run() has tried to take the name. The flag is set on failure too, so a bus that
  // cannot be reached gives owned() == false instead of a hang.
  explicit FakeWatcher(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock l(mu_);
    // The predicate covers a thread that finished its setup before this wait began; its
    // notification alone would be lost.
    cv_.wait(l, [&] { return started_; });
  }
  ~FakeWatcher() {
    // The quit is queued in the watcher's context instead of being called from here. Called
    // directly before g_main_loop_run had started, it would be forgotten and the join would hang.
    // Without a connection there is no loop, and run() ends by itself.
    if (loop_)
      g_main_context_invoke(
          ctx_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  GDBusConnection* conn() const { return conn_; }
  // Returns a copy under the lock, since registrations arrive on the watcher's thread while the
  // test polls.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard g(mu_);
    return item_;
  }

 private:
  void run() {
    ctx_ = g_main_context_new();
    // GDBus dispatches an object's callbacks in the context that is the thread default at
    // registration, so the push has to come before the object is registered. Otherwise the calls
    // would go to the main loop of the test.
    g_main_context_push_thread_default(ctx_);
    // A separate connection gives the watcher its own bus name, distinct from the shared session
    // connection of this process. The message bus flag makes GDBus do the Hello exchange that
    // assigns this name.
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) {
            auto* w = static_cast<FakeWatcher*>(self);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* path = nullptr;
              g_variant_get(params, "(&s)", &path);
              // The argument is taken as an object path and the sender's bus name supplies the
              // destination, so the stored pair is enough to call the item back. Both are copied
              // because the path is borrowed from params. A later registration replaces an earlier
              // one.
              std::lock_guard g(w->mu_);
              w->item_ = std::make_pair(std::string(sender), std::string(path));
            }
            // None of the declared methods has an output argument, so one empty reply serves them
            // all. Without a reply the caller would wait for its timeout.
            g_dbus_method_invocation_return_value(inv, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
             gpointer) -> GVariant* {
            // Answers as if a panel were showing items, although this watcher only records them.
            if (g_strcmp0(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // What remains is the list of registered items. It stays empty even after a
            // registration; the test reads item() instead.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      // The object is exported before the name is requested, so a client that sees the name appear
      // can call it at once.
      g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // The registration holds its own reference to the interface description, so the node can go.
      g_dbus_node_info_unref(node);
      // Flag 4 means do not queue: when the name has an owner already, the request fails instead
      // of waiting in line. Only reply 1, primary owner, makes owned_ true.
      GVariant* r =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
      loop_ = g_main_loop_new(ctx_, FALSE);
    }
    {
      // Taken after the fields are filled in, so the constructor sees them complete once it wakes.
      std::lock_guard g(mu_);
      started_ = true;
    }
    cv_.notify_all();
    if (loop_) g_main_loop_run(loop_);
    if (loop_) g_main_loop_unref(loop_);
    if (conn_) {
      // Closing the connection also gives up the name. A pointer obtained from conn() must not be
      // used after the watcher is destroyed.
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::string address_;
  std::thread thread_;
  // run() assigns the context, loop, connection and ownership flag before it sets started_ and not
  // again afterwards, so other threads read them without the mutex once the constructor has
  // returned.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

struct MenuRow {
  int id = 0;
  std::string type;  // "separator" or "" (a standard item)
  std::string label;
  // dbusmenu leaves out properties that have their default value, so a missing property means
  // enabled.
  bool enabled = true;
};

// The top level of an exported dbusmenu.
std::vector<MenuRow> read_layout(GDBusConnection* conn, const std::string& dest, const std::string& path) {
  // Parent 0 is the root, depth -1 asks for all levels and the empty name list for all properties.
  // The menu is served by the main loop, so callers go through off_main.
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::vector<MenuRow> rows;
  // A failed call looks like an empty menu, which lets a polling caller simply try again.
  if (!r) return rows;
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The @ form hands out a new reference, which is why root is released separately from r.
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* props = nullptr;
    // The null skips the child's own children; only the top level is wanted.
    g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
    const gchar* s = nullptr;
    // The string is borrowed from props, so it is copied into the row before props is released.
    if (g_variant_lookup(props, "type", "&s", &s)) row.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) row.enabled = enabled;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    // Hidden items are dropped, so an index into the result counts visible rows and is not the id
    // in the menu.
    if (visible) rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return rows;
}

std::optional<std::string> item_property(GDBusConnection* conn, const std::string& dest, const std::string& path,
                                         const char* name) {
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // Works for object paths as well as plain strings, so the same helper reads both Menu and Title.
  // Other value types are not supported.
  std::string out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// True means only that the menu answered the call. A click on a disabled item can return true as
// well, so whether it acted must be seen from the application's events.
bool click(GDBusConnection* conn, const std::string& dest, const std::string& path, int id) {
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

TEST(AppIndicatorTray, ExportsTheMenuAndActsOnClicks) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) GTEST_SKIP() << "no session bus (run under scripts/with-services)";
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under scripts/with-services)";

  // The watcher has to be on the bus before setup, because the tray item registers with whoever
  // owns the name.
  FakeWatcher watcher(address);
  // With another owner the item would register there, and the wait for it below would run out.
  ASSERT_TRUE(watcher.owned()) << "org.kde.StatusNotifierWatcher is taken on this bus";

  qova::shell::Builder b;
  b.version = "0.88.17";
  qova::shell::headless::HeadlessApp app(std::move(b));
  ASSERT_TRUE(app.start());
  qova::shell::WindowConfig main;
  main.label = "main";
  ASSERT_TRUE(app.create_window(main));

  ASSERT_TRUE(setup(app)) << "the AppIndicator tray could not be built";
  // Registration is a bus message handled on the watcher's thread, so it arrives some time after
  // setup has returned.
  ASSERT_TRUE(pump_until([&] { return watcher.item().has_value(); })) << "the item never registered";
  auto [dest, path] = *watcher.item();
  // The item and its menu are separate objects; this property tells where the menu is exported.
  auto menu_path = off_main([&] { return item_property(watcher.conn(), dest, path, "Menu"); });
  ASSERT_TRUE(menu_path);
  EXPECT_EQ(off_main([&] { return item_property(watcher.conn(), dest, path, "Title"); }), "Qova");

  auto rows = off_main([&] { return read_layout(watcher.conn(), dest, *menu_path); });
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "Open Qova");
  EXPECT_EQ(rows[1].label, "Settings");
  EXPECT_EQ(rows[2].type, "separator");
  EXPECT_EQ(rows[3].label, "Quit");
  for (int i : {0, 1, 3}) EXPECT_TRUE(rows[i].enabled);

  // A click on Settings: the event, and the window comes forward.
  ASSERT_TRUE(app.window("main")->hide());
  // Clicks use the id from the layout, since the exporter assigns it and it need not match the row
  // index.
  ASSERT_TRUE(off_main([&] { return click(watcher.conn(), dest, *menu_path, rows[1].id); }));
  ASSERT_TRUE(pump_until([&] { return !app.events().empty(); }));
  EXPECT_EQ(app.events()[0].event, "tray://action");
  EXPECT_EQ(app.events()[0].payload, (Json{{"id", "settings"}}));
  app.run_pending();
  EXPECT_TRUE(*app.window("main")->is_visible());

  // The web client's menu replaces the default one.
  ASSERT_TRUE(set_tray_menu(app, {Item{"open", "Open Qova", true}, Separator{}, Item{"version", "Qova v0.88.17", false},
                                  Item{"check-updates", "Check for updates", true}, Item{"quit", "Quit", true}}));
  std::vector<MenuRow> replaced;
  // The exported layout follows the replacement with a delay. The default menu has 4 rows and the
  // new one 5, so the count tells which is being read; the menu path stays the same.
  ASSERT_TRUE(pump_until([&] {
    replaced = off_main([&] { return read_layout(watcher.conn(), dest, *menu_path); });
    return replaced.size() == 5;
  }));
  EXPECT_EQ(replaced[1].type, "separator");
  EXPECT_EQ(replaced[2].label, "Qova v0.88.17");
  EXPECT_FALSE(replaced[2].enabled);
  EXPECT_EQ(replaced[3].label, "Check for updates");
  // A click on the disabled item does nothing; the next one acts.
  ASSERT_TRUE(off_main([&] { return click(watcher.conn(), dest, *menu_path, replaced[2].id); }));
  // Sent after the disabled click has been answered, so once this one has produced its event, an
  // event from the earlier click would be there too.
  ASSERT_TRUE(off_main([&] { return click(watcher.conn(), dest, *menu_path, replaced[3].id); }));
  ASSERT_TRUE(pump_until([&] { return app.events().size() >= 2; }));
  app.run_pending();
  // One event from Settings and one from this click; a third would mean the disabled item had
  // acted.
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.events()[1].payload, (Json{{"id", "check-updates"}}));

  // Quit exits with 0.
  ASSERT_TRUE(off_main([&] { return click(watcher.conn(), dest, *menu_path, replaced[4].id); }));
  ASSERT_TRUE(pump_until([&] { return app.exit_code().has_value(); }));
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace
}  // namespace qova_desktop_app_lib::tray
