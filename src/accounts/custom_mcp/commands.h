#pragma once
// The command of the custom_mcp module.
//   custom_mcp_oauth_connect  async  apiBase, apiKey?, startPath, body, attemptId?  -> CustomMcpOAuthOutcome
// A running connect is cancelled with unifiedto_cancel_connect (integrations).
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::custom_mcp {

void register_commands(commands::Table& table);

}  // namespace qova_desktop_app_lib::custom_mcp
