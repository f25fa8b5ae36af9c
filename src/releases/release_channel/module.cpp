#include "platform/net/endpoints.h"
#include "platform/rt/pool.h"
#include "platform/shell/plugins/package.h"
#include "platform/shell/plugins/plugins.h"
#include "src/releases/release_channel/commands.h"
#include "src/releases/release_channel/release_channel.h"

namespace qova_desktop_app_lib::release_channel {
namespace {

// No offers yet; release requests go to the process endpoints, and the
// updater keeps the plugin's key, version and installed tree, whose
// leftover staging folders are removed in the background.
qova::base::Result<void> setup(commands::SetupContext& context) {
  namespace plugins = qova::shell::plugins;
  auto& app = context.app();
  const auto& endpoints = qova::net::endpoints();
  auto* defaults = app.state<plugins::UpdaterDefaults>();
  auto updater = defaults ? defaults->config : plugins::default_updater_config(endpoints, app.version());
  // An install killed midway left its staging folder beside the bundle.
  if (!updater.install_dir.empty())
    qova::rt::spawn_blocking([bundle = updater.install_dir] { plugins::package::remove_leftover_staging(bundle); });
  context.manage(std::make_shared<ReleaseChannelState>(Settings::from(endpoints, std::move(updater))));
  return {};
}

}  // namespace

commands::Module descriptor() {
  return {.name = "release_channel", .setup = setup, .register_commands = register_commands};
}

}  // namespace qova_desktop_app_lib::release_channel
