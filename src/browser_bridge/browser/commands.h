#pragma once
// The browser bridge's commands (any window):
//   browser_check, check_node_npm           -> bool
//   browser_install                         -> null
//   browser_run {args}                      -> the tool's output
//   browser_vault_save {name, url, username, password}, browser_vault_delete {name} -> null
//   browser_vault_list                      -> the tool's output, unparsed
//   browser_device_id                       -> text
//   browser_settings_get -> BrowserSettings; browser_settings_set {settings} -> null
//   browser_bridge_start {agentId, apiKey, dev}, browser_bridge_stop -> null
//   browser_bridge_refresh -> bool; browser_bridge_status -> bool; browser_bridge_agent -> text
//   device_pause, device_resume -> null; device_paused -> bool
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::browser {

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::browser
