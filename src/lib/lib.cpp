#include "src/lib/lib.h"

#include "src/shell/launcher/launcher.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/endpoints.h"
#include "platform/net/http.h"
#include "platform/shell/builder.h"
#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/plugins/plugins.h"
#include "platform/shell/window_plugin.h"
#include "src/diagnostics/error_tracking/client.h"
#include "src/diagnostics/hang_watch/hang_watch.h"
#include "src/lib/command_table.h"
#include "src/lib/config.h"
#include "src/lib/dispatcher.h"
#include "src/lib/hooks.h"
#include "src/lib/setup.h"
#include "src/lib/startup.h"
#include "src/shell/app_link/deep_links.h"

namespace qova_desktop_app_lib {
namespace {

// The shell plugins, in their order: notifications (from a bundle only),
// deep links, then the opener and the rest.
void register_plugins(qova::shell::Builder& builder, const AppContext& context, bool in_bundle,
                      std::shared_ptr<app_link::SingleInstance> instance, std::vector<std::string> launch_links,
                      std::vector<std::string> restart_arguments) {
  builder.plugins.push_back([](qova::shell::App& app) { qova::shell::install_window_plugin(app); });
  if (in_bundle)
    builder.plugins.push_back([](qova::shell::App& app) { qova::shell::plugins::install_notification_plugin(app); });
  builder.plugins.push_back([instance = std::move(instance), links = std::move(launch_links)](qova::shell::App& app) {
    app_link::install_deep_link_plugin(app, instance, links);
  });
  qova::shell::plugins::AllPlugins all;
  all.notifications = false;  // registered above, before the deep links
  all.updater = qova::shell::plugins::default_updater_config(qova::net::endpoints(), context.config.version);
  all.autostart.app_id = context.config.identifier;
  all.autostart.app_name = context.config.product_name;
  all.shortcut_handler = launcher::handle_launcher_hotkey;
  all.restart_arguments = std::move(restart_arguments);
  builder.plugins.push_back([all = std::move(all)](qova::shell::App& app) mutable {
    qova::shell::plugins::install_all(app, std::move(all));
  });
}

}  // namespace

void run() {
  // Read, and their links hidden, before anything else (main does so
  // first).
  const auto& args = launch_arguments();
  // The process-wide TLS crypto provider, before any network use.
  qova::net::install_crypto_provider();
  // The hosts and keys of this build (in the test build overlaid by
  // QOVA_ENDPOINTS_FILE), fixed before anything can read them.
  auto endpoints = qova::net::Endpoints::from_environment();
  if (!endpoints) fatal_start("[net] the endpoint settings could not be read: " + endpoints.error().message);
  if (auto installed = qova::net::install_endpoints(std::move(*endpoints)); !installed)
    fatal_start("[net] the endpoint settings could not be installed: " + installed.error().message);
  // Error reporting; the guard lives until the run loop has ended.
  std::optional<error_tracking::Guard> guard(error_tracking::init());

  auto context = std::make_shared<AppContext>(build_context_on_thread(
      [] { return build_context(qova::web_assets::entries(), qova::web_assets::script_hashes()); }));

  for (auto& w : context->config.windows) {
    if (w.label == "main") {
      w.transparent = true;
      break;
    }
  }

  qova::shell::Builder builder;
  builder.product_name = context->config.product_name;
  builder.version = context->config.version;
  builder.identifier = context->config.identifier;
  builder.capabilities = context->capabilities;
  builder.assets = &context->assets;

  // One process per user session: a later launch hands its qova: links to
  // the running one and ends here (0, or 1 when they could not be handed
  // over).
  auto launch_links = app_link::links_in_arguments(args);
  auto instance = app_link::start_single_instance(context->config.identifier, launch_links);
  if (auto* status = std::get_if<int>(&instance)) {
    guard.reset();
    std::exit(*status);
  }
  register_plugins(builder, *context, runs_from_bundle(executable_path()),
                   std::get<std::shared_ptr<app_link::SingleInstance>>(std::move(instance)), std::move(launch_links),
                   app_link::restart_arguments(args));

  // The registry command bodies and the page and window hooks see is the
  // App's own map.
  auto states = std::make_shared<commands::StateRegistry>();
  builder.states = states->map();
  hooks::install(builder, states);
  builder.setup = [context, states](qova::shell::App& app) -> qova::base::Result<void> {
    auto r = run_setup(app, default_setup_env(context->config, states));
    if (!r) {
      if (r.error().code == kFatalCode) fatal_start(r.error().message);
      fatal_start("Failed to setup app: " + r.error().message);
    }
    return {};
  };

  install_dispatcher(builder, std::make_shared<CommandDispatcher>(build_command_table(), states));

  qova::shell::gtk::RunOptions options;
  for (const auto& a : args)
    if (a == "--automation") options.automation = true;

  auto code = qova::shell::gtk::run(std::move(builder), options);
  hang_watch::main_poster().loop_ended();
  if (!code) fatal_start(run_failure_line(code.error()));
  guard.reset();  // lets error reporting flush
  // An exit asked for with a code (the process plugin) ends the process
  // with it; a plain quit returns to main.
  if (*code != 0) std::exit(*code);
}

}  // namespace qova_desktop_app_lib
