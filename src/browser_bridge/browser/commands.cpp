/*
 * Maps each command name to a lane and a body, and turns what the bridge, tool, install and
 * settings functions return into JSON answers. register_commands fills the table; with_state wraps
 * the bodies so that each one receives the call, the module's BridgeState and a Host built from
 * it. Errors leave through QOVA_TRY, so a missing state or an unreadable argument ends a call
 * before its real work begins. Rows that run programs or start and stop the bridge use
 * Lane::Async, while the settings and device id rows use Lane::Main.
 */
#include "src/browser_bridge/browser/commands.h"

#include "src/browser_bridge/browser/bridge.h"
#include "src/browser_bridge/browser/bridge_state.h"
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

// Success carries no value here, so the caller gets JSON null; an error leaves through QOVA_TRY
// before that.
Answer unit(const qova::base::Result<void>& r) {
  QOVA_TRY(r);
  return commands::Json(nullptr);
}

// The output goes back as one JSON string. Even the result of "auth list --json" arrives as text
// that the caller has to parse.
Answer text(const qova::base::Result<std::string>& r) { return commands::Json(QOVA_TRY(r)); }

// The module's state, as every body borrows it.
qova::base::Result<BridgeState*> state_of(const Call& call) { return call.state<BridgeState>("state"); }

// A row whose body needs the state and the host of the call.
template <class F>
commands::Body with_state(F body) {
  // The lambda is kept in the table after with_state has returned, so it holds its own copy of
  // body.
  return [body](const Call& call) -> Answer {
    auto* state = QOVA_TRY(state_of(call));
    // The Host is a temporary that lives until body returns. A body may pass it on by reference
    // but must not keep that reference for later work.
    return body(call, *state, host_of(*state));
  };
}

Answer vault_save(const Call& call, BridgeState&, const Host& host) {
  // All four arguments are read before the name is tested, so an unreadable password is reported
  // ahead of a blank name.
  auto name = QOVA_TRY(call.arg<std::string>("name"));
  auto url = QOVA_TRY(call.arg<std::string>("url"));
  auto username = QOVA_TRY(call.arg<std::string>("username"));
  auto password = QOVA_TRY(call.arg<std::string>("password"));
  // Trimming serves the test alone: a name of two spaces is refused, while " work " passes and
  // reaches the tool with its spaces.
  if (trim_whitespace(name).empty()) return qova::base::fail(kNameRequired);
  // vault_save_args gets the name, url and username only; the password is handed over separately
  // and is not part of that argument list.
  QOVA_TRY(run_agent_browser_with_password(host, vault_save_args(name, url, username), password, call.cancel_token()));
  return commands::Json(nullptr);
}

Answer vault_delete(const Call& call, BridgeState&, const Host& host) {
  auto name = QOVA_TRY(call.arg<std::string>("name"));
  if (trim_whitespace(name).empty()) return qova::base::fail(kNameRequired);
  // Whatever the tool prints on success is dropped, and only a failure reaches the caller.
  QOVA_TRY(run_agent_browser(host, {"auth", "delete", name}, call.cancel_token()));
  return commands::Json(nullptr);
}

Answer bridge_start(const Call& call, BridgeState& state, const Host& host) {
  // The arguments are read first, so one that cannot be read leaves the current bridge untouched.
  auto agent = QOVA_TRY(call.arg<std::string>("agentId"));
  auto key = QOVA_TRY(call.arg<std::string>("apiKey"));
  auto dev = QOVA_TRY(call.arg<bool>("dev"));
  return unit(start_bridge(state, host, agent, key, dev));
}

Answer device_pause(const Call&, BridgeState& state, const Host&) {
  // The flag is set before the stop, so code that reads it while stop_bridge runs already finds
  // the device paused. In the other order there would be a moment with the bridge stopped and the
  // device still marked as active.
  set_device_paused(state, true);
  stop_bridge(state);
  return commands::Json(nullptr);
}

}  // namespace

void register_commands(commands::Table& table) {
  using S = BridgeState;
  table.add({.name = "browser_check",
             .lane = Lane::Async,
             .body = with_state([](const Call&, S&, const Host& host) -> Answer {
               // A tool that is absent or exits with an error is the answer false, not a failed
               // command.
               return commands::Json(check_agent_browser(host));
             })});
  table.add({.name = "check_node_npm",
             .lane = Lane::Async,
             .body = with_state(
                 [](const Call&, S&, const Host& host) -> Answer { return commands::Json(check_node_npm(host)); })});
  // This can take long: ensure_deps may wait for another installation and then run npm and the
  // engine download itself.
  table.add({.name = "browser_install",
             .lane = Lane::Async,
             .body = with_state(
                 [](const Call&, S& state, const Host& host) -> Answer { return unit(ensure_deps(state, host)); })});
  table.add({.name = "browser_run",
             .lane = Lane::Async,
             .body = with_state([](const Call& call, S&, const Host& host) -> Answer {
               auto args = QOVA_TRY(call.arg<std::vector<std::string>>("args"));
               return text(run_agent_browser(host, args, call.cancel_token()));
             })});
  table.add({.name = "browser_vault_save", .lane = Lane::Async, .body = with_state(vault_save)});
  table.add({.name = "browser_vault_delete", .lane = Lane::Async, .body = with_state(vault_delete)});
  table.add({.name = "browser_vault_list",
             .lane = Lane::Async,
             .body = with_state([](const Call& call, S&, const Host& host) -> Answer {
               return text(run_agent_browser(host, {"auth", "list", "--json"}, call.cancel_token()));
             })});
  table.add({.name = "browser_device_id",
             .lane = Lane::Main,
             .body = with_state([](const Call&, S& state, const Host& host) -> Answer {
               return commands::Json(browser_device_id(state, host));
             })});
  table.add({.name = "browser_settings_get",
             .lane = Lane::Main,
             .body = with_state([](const Call&, S&, const Host& host) -> Answer {
               // This answers with default settings when the file is missing or unusable, since
               // read_browser_settings has no error result.
               return settings_json(read_browser_settings(host));
             })});
  table.add({.name = "browser_settings_set",
             .lane = Lane::Main,
             .body = with_state([](const Call& call, S&, const Host& host) -> Answer {
               auto settings = QOVA_TRY(call.arg<BrowserSettings>("settings"));
               // The given settings replace the stored file as a whole; nothing is merged with its
               // earlier content.
               return unit(write_browser_settings(host, settings));
             })});
  table.add({.name = "browser_bridge_start", .lane = Lane::Async, .body = with_state(bridge_start)});
  table.add({.name = "browser_bridge_refresh",
             .lane = Lane::Async,
             .body = with_state([](const Call&, S& state, const Host& host) -> Answer {
               auto r = QOVA_TRY(restart_bridge(state, host));
               return commands::Json(r);
             })});
  table.add({.name = "browser_bridge_stop",
             .lane = Lane::Async,
             .body = with_state([](const Call&, S& state, const Host&) -> Answer {
               // Unlike device_pause, this body leaves the paused flag alone.
               stop_bridge(state);
               return commands::Json(nullptr);
             })});
  table.add({.name = "browser_bridge_status",
             .lane = Lane::Main,
             .body = with_state([](const Call&, S& state, const Host&) -> Answer {
               return commands::Json(browser_bridge_status(state));
             })});
  table.add({.name = "browser_bridge_agent",
             .lane = Lane::Main,
             .body = with_state([](const Call&, S& state, const Host&) -> Answer {
               return commands::Json(browser_bridge_agent(state));
             })});
  table.add({.name = "device_pause", .lane = Lane::Async, .body = with_state(device_pause)});
  table.add({.name = "device_resume",
             .lane = Lane::Main,
             .body = with_state([](const Call&, S& state, const Host&) -> Answer {
               // This body clears the flag and makes no call to start the bridge that device_pause
               // stopped.
               set_device_paused(state, false);
               return commands::Json(nullptr);
             })});
  table.add({.name = "device_paused",
             .lane = Lane::Main,
             .body = with_state(
                 [](const Call&, S& state, const Host&) -> Answer { return commands::Json(device_paused(state)); })});
}

}  // namespace qova_desktop_app_lib::browser
