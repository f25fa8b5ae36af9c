#pragma once
// The commands of the integrations module.
//   unifiedto_connect         async  integrationType, agentId?, apiBase, orgId?, userScope?,
//                                    attemptId?, replacesConnectionId?  -> UnifiedToConnectResult
//   unifiedto_cancel_connect  sync   attemptId                          -> boolean
// The cancel command ends tool connects and custom MCP server connects
// alike: both register in the one cancel map.
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::integrations {

void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::integrations
