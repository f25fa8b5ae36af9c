/*
 * Makes the tool connect and its cancel callable as commands. The connect copies its arguments
 * into UnifiedToConnectArgs, runs on the async lane and answers with JSON. The cancel runs on the
 * main lane and reaches a waiting connect solely through the shared cancel registry, by attempt
 * id.
 */
#include "src/accounts/integrations/commands.h"

#include "src/accounts/integrations/connect.h"
#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::integrations {

using commands::Answer;
using commands::Call;
using commands::Json;
using commands::Lane;

namespace {

Answer connect(const Call& call) {
  UnifiedToConnectArgs args;
  auto integration_type = QOVA_TRY(call.arg<std::string>("integrationType"));
  args.integration_type = std::move(integration_type);
  auto agent_id = QOVA_TRY(call.opt_arg<std::string>("agentId"));
  args.agent_id = std::move(agent_id);
  auto api_base = QOVA_TRY(call.arg<std::string>("apiBase"));
  args.api_base = std::move(api_base);
  auto org_id = QOVA_TRY(call.opt_arg<std::string>("orgId"));
  args.org_id = std::move(org_id);
  // An absent userScope is passed on as absent; decide_scope treats it like false.
  auto user_scope = QOVA_TRY(call.opt_arg<bool>("userScope"));
  args.user_scope = user_scope;
  auto attempt_id = QOVA_TRY(call.opt_arg<std::string>("attemptId"));
  args.attempt_id = std::move(attempt_id);
  auto replaces = QOVA_TRY(call.opt_arg<std::string>("replacesConnectionId"));
  args.replaces_connection_id = std::move(replaces);

  auto result = QOVA_TRY(unifiedto_connect(args));
  return Json(result.to_json());
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({.name = "unifiedto_connect", .lane = Lane::Async, .body = connect});
  table.add({.name = "unifiedto_cancel_connect", .lane = Lane::Main, .body = [](const Call& call) -> Answer {
               // Required here though optional for the connect, since a connect started without an
               // id has no entry that could be cancelled.
               auto attempt_id = QOVA_TRY(call.arg<std::string>("attemptId"));
               return Json(oauth::connect_cancels().cancel(attempt_id));
             }});
}

}  // namespace qova_desktop_app_lib::integrations
