/*
 * Loads the indicator library at run time and offers its functions as a table. The first call to
 * either public function does the load, and later calls, from whatever thread, read the same
 * stored result. A failed load is not tried again.
 */
#include "src/tray/appindicator_library.h"

#include <mutex>

#include "platform/base/shared_library.h"

namespace qova_desktop_app_lib::tray::appindicator {
namespace {

using qova::base::bind_symbol;

bool bind_all(void* lib, Api& a) {
  // The &= form does not short-circuit, so the remaining symbols are still looked up after one is
  // missing.
  bool ok = true;
  ok &= bind_symbol(lib, "app_indicator_new", a.create);
  ok &= bind_symbol(lib, "app_indicator_set_icon_theme_path", a.set_icon_theme_path);
  ok &= bind_symbol(lib, "app_indicator_set_icon_full", a.set_icon_full);
  ok &= bind_symbol(lib, "app_indicator_set_title", a.set_title);
  ok &= bind_symbol(lib, "app_indicator_set_menu", a.set_menu);
  ok &= bind_symbol(lib, "app_indicator_set_status", a.set_status);
  return ok;
}

struct Loaded {
  Api table{};
  const Api* api = nullptr;
  std::string why;
};

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded l;
  std::call_once(once, [] {
    // Never closed: the indicator's types stay registered with GObject.
    if (qova::base::load_library(kLibrary, "[tray]", l.table, bind_all, &l.why)) l.api = &l.table;
  });
  return l;
}

}  // namespace

const Api* api() { return loaded().api; }

std::string why_unavailable() { return loaded().why; }

}  // namespace qova_desktop_app_lib::tray::appindicator
