#include "src/browser_bridge/browser/commands.h"

#include "src/browser_bridge/browser/bridge.h"
#include "src/browser_bridge/browser/deps.h"
#include "src/browser_bridge/browser/paths.h"
#include "src/browser_bridge/browser/settings.h"
#include "src/browser_bridge/browser/tool.h"

namespace qova_desktop_app_lib::browser {
namespace {

using commands::Answer;
using commands::Call;
using commands::Lane;

constexpr std::string_view kNameRequired = "A profile name is required.";

Answer unit(const qova::base::Result<void>& r) {
  QOVA_TRY(r);
  return commands::Json(nullptr);
}

Answer text(const qova::base::Result<std::string>& r) { return commands::Json(QOVA_TRY(r)); }

Answer vault_save(const Call& call) {
  auto name = QOVA_TRY(call.arg<std::string>("name"));
  auto url = QOVA_TRY(call.arg<std::string>("url"));
  auto username = QOVA_TRY(call.arg<std::string>("username"));
  auto password = QOVA_TRY(call.arg<std::string>("password"));
  if (trim_whitespace(name).empty()) return qova::base::fail(kNameRequired);
  QOVA_TRY(
      run_agent_browser_with_password(host(), vault_save_args(name, url, username), password, call.cancel_token()));
  return commands::Json(nullptr);
}

Answer vault_delete(const Call& call) {
  auto name = QOVA_TRY(call.arg<std::string>("name"));
  if (trim_whitespace(name).empty()) return qova::base::fail(kNameRequired);
  QOVA_TRY(run_agent_browser(host(), {"auth", "delete", name}, call.cancel_token()));
  return commands::Json(nullptr);
}

Answer bridge_start(const Call& call) {
  auto agent = QOVA_TRY(call.arg<std::string>("agentId"));
  auto key = QOVA_TRY(call.arg<std::string>("apiKey"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  return unit(start_bridge(host(), agent, key, dev));
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({"browser_check", Lane::Async,
             [](const Call&) -> Answer { return commands::Json(check_agent_browser(host())); }});
  table.add(
      {"check_node_npm", Lane::Async, [](const Call&) -> Answer { return commands::Json(check_node_npm(host())); }});
  table.add({"browser_install", Lane::Async, [](const Call&) -> Answer { return unit(ensure_deps(host())); }});
  table.add({"browser_run", Lane::Async, [](const Call& call) -> Answer {
               auto args = QOVA_TRY(call.arg<std::vector<std::string>>("args"));
               return text(run_agent_browser(host(), args, call.cancel_token()));
             }});
  table.add({"browser_vault_save", Lane::Async, vault_save});
  table.add({"browser_vault_delete", Lane::Async, vault_delete});
  table.add({"browser_vault_list", Lane::Async, [](const Call& call) -> Answer {
               return text(run_agent_browser(host(), {"auth", "list", "--json"}, call.cancel_token()));
             }});
  table.add({"browser_device_id", Lane::Main,
             [](const Call&) -> Answer { return commands::Json(browser_device_id(host())); }});
  table.add({"browser_settings_get", Lane::Main,
             [](const Call&) -> Answer { return settings_json(read_browser_settings(host())); }});
  table.add({"browser_settings_set", Lane::Main, [](const Call& call) -> Answer {
               auto settings = QOVA_TRY(call.arg<BrowserSettings>("settings"));
               return unit(write_browser_settings(host(), settings));
             }});
  table.add({"browser_bridge_start", Lane::Async, bridge_start});
  table.add({"browser_bridge_refresh", Lane::Async, [](const Call&) -> Answer {
               auto r = QOVA_TRY(restart_bridge(host()));
               return commands::Json(r);
             }});
  table.add({"browser_bridge_stop", Lane::Async, [](const Call&) -> Answer {
               stop_bridge();
               return commands::Json(nullptr);
             }});
  table.add({"browser_bridge_status", Lane::Main,
             [](const Call&) -> Answer { return commands::Json(browser_bridge_status()); }});
  table.add({"browser_bridge_agent", Lane::Main,
             [](const Call&) -> Answer { return commands::Json(browser_bridge_agent()); }});
  table.add({"device_pause", Lane::Async, [](const Call&) -> Answer {
               set_device_paused(true);
               stop_bridge();
               return commands::Json(nullptr);
             }});
  table.add({"device_resume", Lane::Main, [](const Call&) -> Answer {
               set_device_paused(false);
               return commands::Json(nullptr);
             }});
  table.add({"device_paused", Lane::Main, [](const Call&) -> Answer { return commands::Json(device_paused()); }});
}

}  // namespace qova_desktop_app_lib::browser
