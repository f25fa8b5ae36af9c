#pragma once
// The command of the custom_mcp module.
//   custom_mcp_oauth_connect  async  apiBase, apiKey?, startPath, body, attemptId?  -> CustomMcpOAuthOutcome
// A running connect is cancelled with unifiedto_cancel_connect (integrations).
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::custom_mcp {

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::custom_mcp
