// The tray on Linux desktops: a StatusNotifierItem made by
// libayatana-appindicator3, whose GtkMenu is exported over the session bus
// (com.canonical.dbusmenu). AppIndicator has no click event of its own and
// no tooltip: every click opens the menu, and the tooltip text becomes the
// item's title.
#include <libayatana-appindicator/app-indicator.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "src/tray/tray.h"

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

class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(AppIndicator* indicator, std::shared_ptr<GtkTrayMenu> menu) : indicator_(indicator), menu_(std::move(menu)) {}
  ~IndicatorIcon() override { g_object_unref(indicator_); }

  Result<void> set_menu(std::shared_ptr<TrayMenu> menu) override {
    auto gtk = std::dynamic_pointer_cast<GtkTrayMenu>(menu);
    if (!gtk) return qova::base::fail("The tray menu was not built for this tray.");
    app_indicator_set_menu(indicator_, gtk->menu());
    menu_ = std::move(gtk);  // the old menu goes once the indicator let it go
    return {};
  }

 private:
  AppIndicator* indicator_;
  std::shared_ptr<GtkTrayMenu> menu_;
};

// The icon as a file that the desktop's tray host can read: AppIndicator
// passes icons by name and search folder.
std::optional<std::string> write_icon(const std::vector<std::uint8_t>& png) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) /
                              ("qova-desktop-" + std::to_string(::getuid())) / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  auto file = dir / (std::string(kIconName) + ".png");
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()),
                           static_cast<gssize>(png.size()), nullptr))
    return std::nullopt;
  return dir.string();
}

class AppIndicatorShell final : public TrayShell {
 public:
  Result<std::shared_ptr<TrayMenu>> create_menu() override {
    if (auto r = usable(); !r) return std::unexpected(r.error());
    return std::shared_ptr<TrayMenu>(std::make_shared<GtkTrayMenu>(sink_));
  }

  Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconOptions& icon_options, std::shared_ptr<TrayMenu> menu,
                                                MenuHandler on_menu) override {
    if (auto r = usable(); !r) return std::unexpected(r.error());
    auto gtk = std::dynamic_pointer_cast<GtkTrayMenu>(menu);
    if (!gtk) return qova::base::fail("The tray menu was not built for this tray.");
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      std::string why = err && err->message ? err->message : "unknown error";
      g_clear_error(&err);
      return qova::base::fail("The tray icon needs the session bus, which cannot be reached: " + why);
    }
    g_object_unref(bus);

    std::optional<std::string> icon_dir;
    if (icon_options.icon_png) icon_dir = write_icon(*icon_options.icon_png);
    // The indicator's id names its bus object; "main" is our own name for it.
    AppIndicator* indicator =
        app_indicator_new("qova-desktop", icon_dir ? kIconName : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return qova::base::fail("The tray icon could not be created.");
    if (icon_dir) {
      app_indicator_set_icon_theme_path(indicator, icon_dir->c_str());
      app_indicator_set_icon_full(indicator, kIconName, icon_options.tooltip.c_str());
    }
    app_indicator_set_title(indicator, icon_options.tooltip.c_str());
    sink_->handler = std::move(on_menu);
    app_indicator_set_menu(indicator, gtk->menu());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::shared_ptr<TrayIcon>(std::make_shared<IndicatorIcon>(indicator, std::move(gtk)));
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
