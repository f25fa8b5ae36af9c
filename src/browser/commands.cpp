/*
 * Exposes the browser tool, its credential vault, the bridge, the settings and the device pause as
 * named commands in a table. Each body reads the arguments it needs by name, returns the first
 * error it meets and otherwise turns the service's result into a JSON answer. Bodies that may run
 * child processes or wait for the bridge to stop are added as Async; reads and writes of settings,
 * identity and state are Sync.
 */
#include "src/browser/commands.h"

#include "src/browser/bridge.h"
#include "src/browser/deps.h"
#include "src/browser/paths.h"
#include "src/browser/settings.h"
#include "src/browser/tool.h"

namespace qova_desktop_app_lib::browser {
namespace {

using commands::Answer;
using commands::Call;
using commands::Runs;

constexpr std::string_view kNameRequired = "A profile name is required.";

// For services with nothing to report: success becomes a JSON null, so the outcome shows only in
// whether there is an error.
Answer unit(const qova::base::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return commands::Json(nullptr);
}

// Success becomes one JSON string, even when the text inside it is itself JSON.
Answer text(const qova::base::Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return commands::Json(*r);
}

// Arguments are read in a fixed order and the first bad one decides the error, so a missing url is
// reported before a blank name.
Answer vault_save(const Call& call) {
  auto name = call.arg<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto url = call.arg<std::string>("url");
  if (!url) return std::unexpected(url.error());
  auto username = call.arg<std::string>("username");
  if (!username) return std::unexpected(username.error());
  auto password = call.arg<std::string>("password");
  if (!password) return std::unexpected(password.error());
  // Only the check trims: a name of two spaces is refused, while " work " passes and reaches the
  // tool with its spaces.
  if (trim_whitespace(*name).empty()) return qova::base::fail(std::string(kNameRequired));
  // The password goes beside the argument list, not in it, so that it stays out of the child's
  // arguments.
  auto saved = run_agent_browser_with_password(host(), vault_save_args(*name, *url, *username), *password);
  if (!saved) return std::unexpected(saved.error());
  return commands::Json(nullptr);
}

Answer vault_delete(const Call& call) {
  auto name = call.arg<std::string>("name");
  if (!name) return std::unexpected(name.error());
  if (trim_whitespace(*name).empty()) return qova::base::fail(std::string(kNameRequired));
  // The tool's output is dropped on success; only its error reaches the caller.
  auto deleted = run_agent_browser(host(), {"auth", "delete", *name});
  if (!deleted) return std::unexpected(deleted.error());
  return commands::Json(nullptr);
}

Answer bridge_start(const Call& call) {
  auto agent = call.arg<std::string>("agentId");
  if (!agent) return std::unexpected(agent.error());
  auto key = call.arg<std::string>("apiKey");
  if (!key) return std::unexpected(key.error());
  // A dev flag that can't be read ends the call; it is not taken as false.
  auto dev = call.arg<bool>("dev");
  if (!dev) return std::unexpected(dev.error());
  return unit(start_bridge(host(), *agent, *key, *dev));
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({"browser_check", Runs::Async, [](const Call&) -> Answer { return commands::Json(check_agent_browser(host())); }});
  table.add({"check_node_npm", Runs::Async, [](const Call&) -> Answer { return commands::Json(check_node_npm(host())); }});
  table.add({"browser_install", Runs::Async, [](const Call&) -> Answer { return unit(ensure_deps(host())); }});
  table.add({"browser_run", Runs::Async, [](const Call& call) -> Answer {
               auto args = call.arg<std::vector<std::string>>("args");
               if (!args) return std::unexpected(args.error());
               return text(run_agent_browser(host(), *args));
             }});
  table.add({"browser_vault_save", Runs::Async, vault_save});
  table.add({"browser_vault_delete", Runs::Async, vault_delete});
  // The list arrives as the tool's own JSON text inside a string, so the caller has to parse it
  // once more.
  table.add({"browser_vault_list", Runs::Async,
             [](const Call&) -> Answer { return text(run_agent_browser(host(), {"auth", "list", "--json"})); }});
  table.add({"browser_device_id", Runs::Sync, [](const Call&) -> Answer { return commands::Json(browser_device_id(host())); }});
  table.add({"browser_settings_get", Runs::Sync,
             [](const Call&) -> Answer { return settings_json(read_browser_settings(host())); }});
  table.add({"browser_settings_set", Runs::Sync, [](const Call& call) -> Answer {
               auto settings = call.arg<BrowserSettings>("settings");
               if (!settings) return std::unexpected(settings.error());
               return unit(write_browser_settings(host(), *settings));
             }});
  table.add({"browser_bridge_start", Runs::Async, bridge_start});
  // Passes on the value of restart_bridge, where start and stop answer null.
  table.add({"browser_bridge_refresh", Runs::Async, [](const Call&) -> Answer {
               auto r = restart_bridge(host());
               if (!r) return std::unexpected(r.error());
               return commands::Json(*r);
             }});
  table.add({"browser_bridge_stop", Runs::Async, [](const Call&) -> Answer {
               stop_bridge();
               return commands::Json(nullptr);
             }});
  table.add({"browser_bridge_status", Runs::Sync, [](const Call&) -> Answer { return commands::Json(browser_bridge_status()); }});
  table.add({"browser_bridge_agent", Runs::Sync, [](const Call&) -> Answer { return commands::Json(browser_bridge_agent()); }});
  table.add({"device_pause", Runs::Async, [](const Call&) -> Answer {
               // The flag is set before the stop: in the other order a start could slip in between
               // and leave a bridge running on a paused device.
               set_device_paused(true);
               stop_bridge();
               return commands::Json(nullptr);
             }});
  // Lifts the flag only; a bridge stopped by the pause needs its own browser_bridge_start.
  table.add({"device_resume", Runs::Sync, [](const Call&) -> Answer {
               set_device_paused(false);
               return commands::Json(nullptr);
             }});
  table.add({"device_paused", Runs::Sync, [](const Call&) -> Answer { return commands::Json(device_paused()); }});
}

}  // namespace qova_desktop_app_lib::browser
