#include "src/shell/app_link/app_link.h"
#include "src/shell/app_link/deep_links.h"

namespace qova_desktop_app_lib::app_link {
namespace {

// The link slots, empty; then the links the app was launched with, then
// later ones.
qova::base::Result<void> setup(commands::SetupContext& context) {
  context.manage(std::make_shared<PendingMagicLink>());
  context.manage(std::make_shared<PendingAppLink>());
  take_launch_links(context.app());
  listen_for_links(context.app());
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "app_link", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::app_link
