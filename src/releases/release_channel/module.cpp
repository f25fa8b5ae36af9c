#include "platform/net/endpoints.h"
#include "platform/shell/plugins/plugins.h"
#include "src/releases/release_channel/commands.h"
#include "src/releases/release_channel/release_channel.h"

namespace qova_desktop_app_lib::release_channel {
namespace {

// No offers yet; release requests go to the process endpoints, and the
// updater keeps the plugin's key, version and installed tree.
qova::base::Result<void> setup(commands::SetupContext& context) {
  namespace plugins = qova::shell::plugins;
  auto& app = context.app();
  const auto& endpoints = qova::net::endpoints();
  auto* defaults = app.state<plugins::UpdaterDefaults>();
  auto updater = defaults ? defaults->config : plugins::default_updater_config(endpoints, app.version());
  context.manage(std::make_shared<ReleaseChannelState>(Settings::from(endpoints, std::move(updater))));
  return {};
}

}  // namespace

commands::Module descriptor() {
  return {.name = "release_channel", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::release_channel
