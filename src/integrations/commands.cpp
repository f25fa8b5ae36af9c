/*
 * Puts two calls in the command table: one decodes its arguments and runs a tool connect to its
 * end, the other ends such a connect from outside. They meet through the attempt id, which the
 * connect passes on with its other arguments and the cancel looks up in the process-wide map of
 * signals.
 */
#include "src/integrations/commands.h"

#include "src/integrations/cancel_slots.h"
#include "src/integrations/connect.h"

namespace qova_desktop_app_lib::integrations {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Runs;

namespace {

Answer connect(const Call& call) {
  UnifiedToConnectArgs args;
  auto integration_type = call.arg<std::string>("integrationType");
  if (!integration_type) return std::unexpected(integration_type.error());
  args.integration_type = std::move(*integration_type);
  auto agent_id = call.opt_arg<std::string>("agentId");
  // Tests for a failed decode, not for absence: a call without agentId goes on with an empty
  // optional.
  if (!agent_id) return std::unexpected(agent_id.error());
  args.agent_id = std::move(*agent_id);
  auto api_base = call.arg<std::string>("apiBase");
  if (!api_base) return std::unexpected(api_base.error());
  args.api_base = std::move(*api_base);
  auto org_id = call.opt_arg<std::string>("orgId");
  if (!org_id) return std::unexpected(org_id.error());
  args.org_id = std::move(*org_id);
  auto user_scope = call.opt_arg<bool>("userScope");
  // The test is on the decoding, not on the flag, so a userScope of false goes on to the connect.
  if (!user_scope) return std::unexpected(user_scope.error());
  args.user_scope = *user_scope;
  auto attempt_id = call.opt_arg<std::string>("attemptId");
  if (!attempt_id) return std::unexpected(attempt_id.error());
  args.attempt_id = std::move(*attempt_id);
  auto replaces = call.opt_arg<std::string>("replacesConnectionId");
  if (!replaces) return std::unexpected(replaces.error());
  args.replaces_connection_id = std::move(*replaces);

  auto result = unifiedto_connect(args);
  if (!result) return std::unexpected(result.error());
  return Json(result->to_json());
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({"unifiedto_connect", Runs::Async, connect});
  table.add({"unifiedto_cancel_connect", Runs::Sync, [](const Call& call) -> Answer {
               auto attempt_id = call.arg<std::string>("attemptId");
               if (!attempt_id) return std::unexpected(attempt_id.error());
               // False is a normal answer, not an error: no connect was still listening under that
               // id.
               return Json(cancel_connect(*attempt_id));
             }});
}

}  // namespace qova_desktop_app_lib::integrations
