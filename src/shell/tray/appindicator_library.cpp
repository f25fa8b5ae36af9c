#include "src/shell/tray/appindicator_library.h"

#include "platform/base/shared_library.h"

namespace qova_desktop_app_lib::tray::appindicator {
namespace {

using qova::base::bind_symbol;

bool bind_all(void* lib, Api& a) {
  bool ok = true;
  ok &= bind_symbol(lib, "app_indicator_new", a.create);
  ok &= bind_symbol(lib, "app_indicator_set_icon_theme_path", a.set_icon_theme_path);
  ok &= bind_symbol(lib, "app_indicator_set_icon_full", a.set_icon_full);
  ok &= bind_symbol(lib, "app_indicator_set_title", a.set_title);
  ok &= bind_symbol(lib, "app_indicator_set_menu", a.set_menu);
  ok &= bind_symbol(lib, "app_indicator_set_status", a.set_status);
  return ok;
}

// Never closed: the indicator's types stay registered with GObject. Quiet:
// the tray's own failure line gives the reason.
const qova::base::LoadedLibrary<Api>& loaded() {
  return qova::base::open_library<Api>(kLibrary, "[tray]", bind_all, true);
}

}  // namespace

const Api* api() { return loaded().api(); }

std::string why_unavailable() { return loaded().why; }

}  // namespace qova_desktop_app_lib::tray::appindicator
