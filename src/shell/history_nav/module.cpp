/*
 * Plugs history navigation into the application: setup only calls install on the app and reports
 * success.
 */
#include "src/shell/history_nav/history_nav.h"

namespace qova_desktop_app_lib::history_nav {
namespace {

qova::base::Result<void> setup(commands::SetupContext& context) {
  install(context.app());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "history_nav", .setup = setup}; }

}  // namespace qova_desktop_app_lib::history_nav
