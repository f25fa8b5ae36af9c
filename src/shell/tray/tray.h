#pragma once
// The tray: a status icon with a menu that the web client can replace, and
// close-to-tray for the main window (closing `main` hides it while the tray
// exists; the first such close in a run shows one notification saying
// where the application went). Also answers `get_platform_info`.
//
// Threading: everything here runs on the main thread, except the
// first-close notice, which runs on the async pool and touches only the
// notifications service.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::tray {

// ------------------------------------------------------------ menu entries

struct Item {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const Item&) const = default;
};
struct Separator {
  bool operator==(const Separator&) const = default;
};
// One entry of a tray menu: {"kind": "item", "id", "label", "enabled"} or
// {"kind": "separator"}. Further keys are ignored.
using TrayMenuEntry = std::variant<Item, Separator>;

// Open Qova, Settings, a separator, Quit.
std::vector<TrayMenuEntry> default_menu();

// ------------------------------------------------ the shell's tray facility

// A menu being built or attached to the icon.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual qova::base::Result<void> append_item(const Item& item) = 0;
  virtual qova::base::Result<void> append_separator() = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu.
  virtual qova::base::Result<void> set_menu(std::shared_ptr<TrayMenu> menu) = 0;
};

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  bool menu_on_left_click = true;
  std::optional<std::vector<std::uint8_t>> icon_png;  // none: no icon set
  bool icon_is_template = false;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual qova::base::Result<std::shared_ptr<TrayMenu>> create_menu() = 0;
  // `on_menu` gets the id of every clicked item, on the main thread.
  virtual qova::base::Result<std::shared_ptr<TrayIcon>> create_icon(const TrayIconOptions& icon_options,
                                                                    std::shared_ptr<TrayMenu> menu,
                                                                    MenuHandler on_menu) = 0;
};

// The status notifier item of the desktop (libayatana-appindicator3, its
// menu exported over the session bus). It cannot be built without a
// display or without a reachable session bus.
std::shared_ptr<TrayShell> make_appindicator_shell();

// The tray of this run (managed state): the shell and the icon "main".
struct TrayState {
  std::shared_ptr<TrayShell> shell;
  std::shared_ptr<TrayIcon> icon;  // null: no tray
};

// ------------------------------------------------------------------ records

struct PlatformInfo {
  std::string os;
  std::string app_version;
};
commands::Json to_json(const PlatformInfo& info);

// ------------------------------------------------------------------- module

// Emitted to every window with the id of a menu entry the tray does not handle itself.
inline constexpr std::string_view kActionEvent = "tray://action";
inline constexpr std::string_view kNoticeTitle = "Qova is still running";
inline constexpr std::string_view kNoticeBody = "Find it in the menu bar. Quit from the tray icon.";

// Builds the icon "main" with the default menu and installs the close
// handler on `main` (when there is one). Errors are the shell's; then no
// tray exists. `shell` null: the AppIndicator shell.
qova::base::Result<void> setup(qova::shell::App& app, std::shared_ptr<TrayShell> shell = nullptr);

// What the setup hook does: setup(), and on failure the line
// "[tray] setup failed (continuing without tray): <error>" on standard
// error.
void setup_or_report(qova::shell::App& app, std::shared_ptr<TrayShell> shell = nullptr);

qova::base::Result<std::shared_ptr<TrayMenu>> build_menu(TrayShell& shell, const std::vector<TrayMenuEntry>& entries);

// Builds the menu first, then finds the tray ("tray not found" without
// one) and replaces its menu. The old menu stays on any failure.
qova::base::Result<void> set_tray_menu(qova::shell::App& app, const std::vector<TrayMenuEntry>& entries);

PlatformInfo get_platform_info(qova::shell::App& app);

// The menu-event handler: "quit" exits with 0; "open" brings the main
// window forward; "settings" brings it forward and emits "tray://action";
// any other id only emits "tray://action" with {"id": id}.
void on_menu(qova::shell::App& app, const std::string& item_id);

// Rows `get_platform_info` and `set_tray_menu` (synchronous).
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::tray

namespace qova_desktop_app_lib::commands {
template <>
struct Decode<tray::TrayMenuEntry> {
  static Result<tray::TrayMenuEntry> from(const Json& v);
};
}  // namespace qova_desktop_app_lib::commands
