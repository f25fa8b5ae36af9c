#pragma once
// libayatana-appindicator3 is opened when the tray is built, not linked to
// the program: with the libraries it needs (dbusmenu's two, ido, indicator)
// it would be five more libraries for the loader to map and search at exec,
// before the first window, while the tray is built only after the main
// window has started loading.
//
// Only the headers are used at build time; the functions are called through
// the table below.
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace qova_desktop_app_lib::tray::appindicator {

// The functions of libayatana-appindicator3 this program calls, named
// without their "app_indicator_".
struct Api {
  decltype(&::app_indicator_new) create;
  decltype(&::app_indicator_set_icon_theme_path) set_icon_theme_path;
  decltype(&::app_indicator_set_icon_full) set_icon_full;
  decltype(&::app_indicator_set_title) set_title;
  decltype(&::app_indicator_set_menu) set_menu;
  decltype(&::app_indicator_set_status) set_status;
};

// The library's name, as the loader looks it up.
inline constexpr const char* kLibrary = "libayatana-appindicator3.so.1";

// The table, filled by the first call from any thread. Null when the
// library cannot be opened or lacks one of the functions; the tray then
// cannot be built, and why_unavailable() says why (for the tray's one
// failure line).
const Api* api();
std::string why_unavailable();

}  // namespace qova_desktop_app_lib::tray::appindicator
