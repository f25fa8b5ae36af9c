/*
 * Carries out one command: it reads the call's arguments into a CustomMcpOAuthArgs, runs
 * custom_mcp_oauth_connect with them and answers the outcome as JSON. The first argument that
 * cannot be read ends the call with its error, so the connection starts only once all five are in
 * place.
 */
#include "src/custom_mcp/commands.h"

#include "src/custom_mcp/connect.h"

namespace qova_desktop_app_lib::custom_mcp {

using commands::Answer;
using commands::Call;
using commands::Runs;

namespace {

Answer connect(const Call& call) {
  CustomMcpOAuthArgs args;
  auto api_base = call.arg<std::string>("apiBase");
  if (!api_base) return std::unexpected(api_base.error());
  args.api_base = std::move(*api_base);
  // Reading an optional argument can fail as well, so its result is checked like that of a
  // required one.
  auto api_key = call.opt_arg<std::string>("apiKey");
  if (!api_key) return std::unexpected(api_key.error());
  args.api_key = std::move(*api_key);
  auto start_path = call.arg<std::string>("startPath");
  if (!start_path) return std::unexpected(start_path.error());
  args.start_path = std::move(*start_path);
  auto body = call.arg<commands::Json>("body");
  if (!body) return std::unexpected(body.error());
  args.body = std::move(*body);
  auto attempt_id = call.opt_arg<std::string>("attemptId");
  if (!attempt_id) return std::unexpected(attempt_id.error());
  args.attempt_id = std::move(*attempt_id);

  auto outcome = custom_mcp_oauth_connect(args);
  if (!outcome) return std::unexpected(outcome.error());
  return commands::Json(outcome->to_json());
}

}  // namespace

void register_commands(commands::Table& table) { table.add({"custom_mcp_oauth_connect", Runs::Async, connect}); }

}  // namespace qova_desktop_app_lib::custom_mcp
