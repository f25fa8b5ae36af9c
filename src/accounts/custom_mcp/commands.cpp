/*
 * Makes the custom MCP sign-in callable as an asynchronous command. A call's named arguments are
 * copied into CustomMcpOAuthArgs, the sign-in runs on them, and its outcome goes back as JSON.
 */
#include "src/accounts/custom_mcp/commands.h"

#include "src/accounts/custom_mcp/connect.h"

namespace qova_desktop_app_lib::custom_mcp {

using commands::Answer;
using commands::Call;
using commands::Lane;

namespace {

Answer connect(const Call& call) {
  CustomMcpOAuthArgs args;
  auto api_base = QOVA_TRY(call.arg<std::string>("apiBase"));
  args.api_base = std::move(api_base);
  auto api_key = QOVA_TRY(call.opt_arg<std::string>("apiKey"));
  args.api_key = std::move(api_key);
  auto start_path = QOVA_TRY(call.arg<std::string>("startPath"));
  args.start_path = std::move(start_path);
  // Taken as raw JSON of whatever kind; start_fields later refuses anything that is not an object.
  auto body = QOVA_TRY(call.arg<commands::Json>("body"));
  args.body = std::move(body);
  auto attempt_id = QOVA_TRY(call.opt_arg<std::string>("attemptId"));
  args.attempt_id = std::move(attempt_id);

  // A sign-in the provider refused is still an ordinary answer with its own outcome tag; QOVA_TRY
  // leaves early only for errors that have no outcome.
  auto outcome = QOVA_TRY(custom_mcp_oauth_connect(args));
  return commands::Json(outcome.to_json());
}

}  // namespace

void register_commands(commands::Table& table) {
  table.add({.name = "custom_mcp_oauth_connect", .lane = Lane::Async, .body = connect});
}

}  // namespace qova_desktop_app_lib::custom_mcp
