// The tray on Linux desktops: a StatusNotifierItem made by
// libayatana-appindicator3, whose GtkMenu is exported over the session bus
// (com.canonical.dbusmenu). AppIndicator has no click event of its own and
// no tooltip: every click opens the menu, and the tooltip text becomes the
// item's title. The library is opened when the tray is built
// (appindicator_library.h).
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "src/shell/tray/appindicator_library.h"
#include "src/shell/tray/tray.h"

namespace qova_desktop_app_lib::tray {
namespace {

using qova::base::Result;

constexpr const char* kItemIdKey = "qova-tray-item-id";
constexpr const char* kIconName = "qova-tray";

// Where clicks go; shared by the menus so that a menu built before the
// icon reaches the handler set when the icon is made.
struct ClickSink {
  MenuHandler handler;
};

class GtkTrayMenu final : public TrayMenu {
 public:
  explicit GtkTrayMenu(std::shared_ptr<ClickSink> sink) : sink_(std::move(sink)) {
    menu_ = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  }
  ~GtkTrayMenu() override { g_object_unref(menu_); }

  Result<void> append_item(const Item& item) override {
    GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
    if (!w) return qova::base::fail("The tray menu item " + item.id + " could not be created.");
    gtk_widget_set_sensitive(w, item.enabled);
    g_object_set_data_full(G_OBJECT(w), kItemIdKey, g_strdup(item.id.c_str()), g_free);
    auto* weak = new std::weak_ptr<ClickSink>(sink_);
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
          // A click sent over the bus reaches a disabled item too.
          if (!gtk_widget_is_sensitive(GTK_WIDGET(mi))) return;
          auto sink = static_cast<std::weak_ptr<ClickSink>*>(data)->lock();
          const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemIdKey));
          if (sink && sink->handler && id) sink->handler(id);
        }),
        weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<ClickSink>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
    return {};
  }

  Result<void> append_separator() override {
    GtkWidget* w = gtk_separator_menu_item_new();
    if (!w) return qova::base::fail("A tray menu separator could not be created.");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    gtk_widget_show(w);
    return {};
  }

  GtkMenu* menu() const { return menu_; }

 private:
  std::shared_ptr<ClickSink> sink_;
  GtkMenu* menu_;
};

// libayatana-appindicator fetches its session connection and starts
// following the watcher's name at the same time, and builds its proxy to the
// watcher from that connection when the name resolves. If the name resolves
// first (a tray host that is already up, on a busy machine), the library
// never talks to that watcher: the item is exported but never announced. So
// the icon follows the watcher itself and announces the item to every watcher
// that appears while the library has no link of its own to it. (That failed
// path in the library also keeps a reference to the indicator, which then
// stays exported for the life of the process.)
constexpr const char* kIndicatorId = "qova-desktop";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Where the library exports the item: a fixed prefix and the id with every
// character other than a letter or digit turned into '_'.
std::string item_path() {
  std::string id = kIndicatorId;
  for (char& c : id)
    if (!g_ascii_isalnum(c)) c = '_';
  return "/org/ayatana/NotificationItem/" + id;
}

GDBusInterfaceInfo* item_interface() {
  static GDBusInterfaceInfo* info = [] {
    GDBusNodeInfo* node =
        g_dbus_node_info_new_for_xml("<node><interface name='org.kde.StatusNotifierItem'/></node>", nullptr);
    GDBusInterfaceInfo* i = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
    return i;
  }();
  return info;
}

class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(const appindicator::Api& ai, AppIndicator* indicator, std::shared_ptr<GtkTrayMenu> menu,
                GDBusConnection* bus)
      : ai_(ai), indicator_(indicator), menu_(std::move(menu)), bus_(bus), path_(item_path()) {
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared,
                                            &on_vanished, this, nullptr);
  }
  ~IndicatorIcon() override {
    g_bus_unwatch_name(watch_);
    if (recheck_) g_source_remove(recheck_);
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    g_object_unref(indicator_);
    g_object_unref(bus_);
  }

  Result<void> set_menu(std::shared_ptr<TrayMenu> menu) override {
    auto gtk = std::dynamic_pointer_cast<GtkTrayMenu>(menu);
    if (!gtk) return qova::base::fail("The tray menu was not built for this tray.");
    ai_.set_menu(indicator_, gtk->menu());
    menu_ = std::move(gtk);  // the old menu goes once the indicator let it go
    return {};
  }

 private:
  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
    auto* icon = static_cast<IndicatorIcon*>(self);
    icon->watcher_ = owner;
    icon->announce();
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* icon = static_cast<IndicatorIcon*>(self);
    icon->watcher_.clear();
    if (icon->recheck_) g_source_remove(icon->recheck_);
    icon->recheck_ = 0;
  }

  // True once the library has a proxy to a watcher that has an owner; it
  // registers the item itself as soon as it has one.
  bool library_linked() const {
    gboolean linked = FALSE;
    g_object_get(indicator_, "connected", &linked, nullptr);
    return linked;
  }

  // Whether the library has exported the item on our connection yet: it does
  // so once its own connection arrives, which is a hop through GIO's worker
  // threads after the indicator is made. The path cannot hold the item's
  // interface twice, so a second export of it fails exactly when the item is
  // there.
  bool item_exported() const {
    GError* err = nullptr;
    guint id =
        g_dbus_connection_register_object(bus_, path_.c_str(), item_interface(), nullptr, nullptr, nullptr, &err);
    if (id) {
      g_dbus_connection_unregister_object(bus_, id);
      return false;
    }
    bool exists = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_EXISTS);
    g_clear_error(&err);
    return exists;
  }

  void announce() {
    if (watcher_.empty() || library_linked()) return;
    if (!item_exported()) {
      // The library's connection is on its way; look again shortly.
      if (!recheck_)
        recheck_ = g_timeout_add(
            10,
            [](gpointer self) -> gboolean {
              auto* icon = static_cast<IndicatorIcon*>(self);
              icon->recheck_ = 0;
              icon->announce();
              return G_SOURCE_REMOVE;
            },
            this);
      return;
    }
    // Addressed to the owner that appeared, so that a watcher replaced in the
    // meantime is not told about an item it was never meant to hear of. A
    // watcher that the library also reached ignores the repeat.
    g_dbus_connection_call(
        bus_, watcher_.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
        [](GObject* source, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (r) g_variant_unref(r);
          if (err && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            g_warning("The tray item could not be registered with the watcher: %s", err->message);
          g_clear_error(&err);
        },
        nullptr);
  }

  const appindicator::Api& ai_;
  AppIndicator* indicator_;
  std::shared_ptr<GtkTrayMenu> menu_;
  GDBusConnection* bus_;
  std::string path_;
  guint watch_ = 0;
  guint recheck_ = 0;
  std::string watcher_;
  GCancellable* cancel_ = g_cancellable_new();
};

// The icon as a file that the desktop's tray host can read: AppIndicator
// passes icons by name and search folder.
std::optional<std::string> write_icon(const std::vector<std::uint8_t>& png) {
  std::filesystem::path dir =
      std::filesystem::path(g_get_user_runtime_dir()) / ("qova-desktop-" + std::to_string(::getuid())) / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  auto file = dir / (std::string(kIconName) + ".png");
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()), static_cast<gssize>(png.size()),
                           nullptr))
    return std::nullopt;
  return dir.string();
}

class AppIndicatorShell final : public TrayShell {
 public:
  Result<std::shared_ptr<TrayMenu>> create_menu() override {
    QOVA_TRY(usable());
    return std::shared_ptr<TrayMenu>(std::make_shared<GtkTrayMenu>(sink_));
  }

  Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconOptions& icon_options, std::shared_ptr<TrayMenu> menu,
                                                MenuHandler on_menu) override {
    QOVA_TRY(usable());
    auto gtk = std::dynamic_pointer_cast<GtkTrayMenu>(menu);
    if (!gtk) return qova::base::fail("The tray menu was not built for this tray.");
    const appindicator::Api* ai = appindicator::api();
    if (!ai)
      return qova::base::fail(std::string("The tray library ") + appindicator::kLibrary + " is not available: it " +
                              appindicator::why_unavailable() + ".");
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      std::string why = err && err->message ? err->message : "unknown error";
      g_clear_error(&err);
      return qova::base::fail("The tray icon needs the session bus, which cannot be reached: " + why);
    }

    std::optional<std::string> icon_dir;
    if (icon_options.icon_png) icon_dir = write_icon(*icon_options.icon_png);
    // The indicator's id names its bus object; "main" is our own name for it.
    AppIndicator* indicator =
        ai->create(kIndicatorId, icon_dir ? kIconName : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
      g_object_unref(bus);
      return qova::base::fail("The tray icon could not be created.");
    }
    if (icon_dir) {
      ai->set_icon_theme_path(indicator, icon_dir->c_str());
      ai->set_icon_full(indicator, kIconName, icon_options.tooltip.c_str());
    }
    ai->set_title(indicator, icon_options.tooltip.c_str());
    sink_->handler = std::move(on_menu);
    ai->set_menu(indicator, gtk->menu());
    ai->set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::shared_ptr<TrayIcon>(std::make_shared<IndicatorIcon>(*ai, indicator, std::move(gtk), bus));
  }

 private:
  static Result<void> usable() {
    if (!gdk_display_get_default()) return qova::base::fail("There is no display for the tray icon.");
    return {};
  }
  std::shared_ptr<ClickSink> sink_ = std::make_shared<ClickSink>();
};

}  // namespace

std::shared_ptr<TrayShell> make_appindicator_shell() { return std::make_shared<AppIndicatorShell>(); }

}  // namespace qova_desktop_app_lib::tray
