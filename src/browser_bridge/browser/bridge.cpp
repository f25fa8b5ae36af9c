/*
 * Starts, stops and restarts the Node child that runs the bridge script, and clears up what such
 * children leave behind. A start passes the pause flag and the start lock, then installs what is
 * missing, ends the old child, builds the new one's environment, spawns it and stores it in the
 * slot. A stop queues for the same lock. Liveness is worked out on demand: a query that finds the
 * child exited empties the slot.
 */
#include "src/browser_bridge/browser/bridge.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/base/utf8.h"
#include "platform/net/endpoints.h"
#include "platform/os/child.h"
#include "platform/rt/poisonable_mutex.h"
#include "platform/rt/pool.h"
#include "platform/rt/semaphore.h"
#include "src/browser_bridge/bridge_log/bridge_log.h"
#include "src/browser_bridge/browser/bridge_state.h"
#include "src/browser_bridge/browser/deps.h"
#include "src/browser_bridge/browser/paths.h"
#include "src/browser_bridge/browser/settings.h"
#include "src/browser_bridge/browser_reaper/browser_reaper.h"

namespace qova_desktop_app_lib::browser {
namespace {

using qova::base::fail;
using qova::base::Result;
namespace os = qova::os;
namespace rt = qova::rt;

constexpr std::string_view kClientVersion = "0.88.17";

void kill_bridge_of(BridgeState& state);

std::string server_url(const Host& host, bool dev) {
  if (auto own = host.env("QOVA_SERVER_URL"); own && qova::base::is_valid_utf8(*own)) return *own;
  const auto& e = qova::net::endpoints();
  return dev ? e.dev_api_base : e.api_base;
}

// True when the slot's bridge is alive; an exited one is cleared.
bool live_entry(std::optional<BridgeProc>& entry) {
  // The caller holds the slot's lock, since an exited child is removed through this reference.
  if (!entry) return false;
  auto exited = entry->child.try_wait();
  if (exited && *exited) {
    entry.reset();
    return false;
  }
  return true;  // still running, or the wait itself failed
}

Result<void> start_locked(BridgeState& state, const Host& host, const std::string& agent_id, const std::string& api_key,
                          bool dev) {
  // Packages come before the kill, so a failed installation leaves the running bridge alone; a
  // failure after the kill leaves none.
  QOVA_TRY(ensure_deps(state, host));
  kill_bridge_of(state);
  const auto script = bridge_script_path(host);
  std::error_code ec;
  if (!std::filesystem::exists(script, ec))
    return fail("bridge script not found at " + qova::base::to_valid_utf8(script.native()));
  const auto url = server_url(host, dev);
  const auto settings = read_browser_settings(host);
  // Stored before the spawn, so the next stop can reap by the paths this bridge uses.
  remember_reaper_identity(state, host);

  auto node = bundled_node_exe(host);
  os::ChildCommand cmd{node ? node->string() : std::string("node"), {script.string()}};
  cmd.stdout_mode = cmd.stderr_mode = os::Stdio::pipe;
  cmd.kill_on_drop = true;
  cmd.set_env("PATH", enriched_path(host));
  auto prefix = QOVA_TRY(bridge_node_dir(host));
  cmd.set_env("NODE_PATH", (prefix / "node_modules").string());
  cmd.set_env("QOVA_AGENT_ID", agent_id);
  cmd.set_env("QOVA_API_KEY", api_key);
  cmd.set_env("QOVA_BROWSER_DEVICE_ID", browser_device_id(state, host));
  cmd.set_env("QOVA_CLIENT_VERSION", std::string(kClientVersion));
  cmd.set_env("AGENT_BROWSER_BIN", agent_browser_bin(host).string());
  cmd.set_env("QOVA_SERVER_URL", url);
  cmd.set_env("QOVA_BROWSER_HEADLESS", settings.headless ? "1" : "0");
  cmd.set_env("QOVA_BROWSER_PROFILE", settings.profile);
  QOVA_TRY(configure_bridge_agent_browser(host, cmd));

  auto child = os::Child::spawn(cmd);
  if (!child) return fail("Couldn't start the Computer Control runtime: " + child.error().message);
  bridge_log::start(child->take_stdout(), child->take_stderr(), host.emit);

  // Locked only now, so status queries don't wait for the installation, the kill or the spawn.
  auto slot = state.slot().lock();
  if (!slot) return fail("bridge state lock poisoned; bridge not started");  // the child is killed on drop
  **slot = BridgeProc{std::move(*child), agent_id, api_key, dev};
  return {};
}

}  // namespace

namespace {

bool paused_in(BridgeState& state) {
  auto g = state.paused().lock();
  return g && **g;
}

}  // namespace

bool device_paused(BridgeState& state) { return paused_in(state); }

void set_device_paused(BridgeState& state, bool paused) {
  if (auto g = state.paused().lock()) **g = paused;
}

Result<void> start_bridge(BridgeState& state, const Host& host, const std::string& agent_id, const std::string& api_key,
                          bool dev) {
  // Answers at once when paused, without queueing behind a start that may be installing packages.
  if (paused_in(state)) return fail(kPausedText);
  auto permit = QOVA_TRY(state.start_lock().acquire());
  // A pause may have come while this start waited its turn.
  if (paused_in(state)) return fail(kPausedText);
  return start_locked(state, host, agent_id, api_key, dev);
}

void kill_current_bridge(BridgeState& state) { kill_bridge_of(state); }

namespace {

void kill_bridge_of(BridgeState& state) {
  std::optional<BridgeProc> taken;
  // The lock ends with this statement, so the waits below run without it and queries already find
  // the slot empty.
  if (auto slot = state.slot().lock()) taken = std::exchange(**slot, std::nullopt);
  if (taken) {
    auto& child = taken->child;
    if (child.id()) {
      (void)child.signal(SIGTERM);
      // The full 700 ms pass even when the child exits sooner.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    (void)child.kill();
    (void)child.wait(rt::CancelToken::never(), rt::deadline_after(std::chrono::seconds(3)));
    taken.reset();
  }
  // Runs with an empty slot too, so leftovers of a bridge that exited by itself are reaped as
  // well. The capture by reference relies on the call lasting until the reap has ended.
  if (auto identity = state.reaper_identity()) rt::run_blocking([&identity] { browser_reaper::reap(*identity); });
}

}  // namespace

void stop_bridge(BridgeState& state) {
  // Queues behind a start in progress, so that the child it spawned is in the slot when the kill
  // looks for it.
  auto permit = state.start_lock().acquire();
  kill_bridge_of(state);
}

void stop_bridge() {
  // The state is kept until the stop has ended, however late that is.
  if (auto state = bridge_state()) stop_bridge(**state);
}

Result<bool> restart_bridge(BridgeState& state, const Host& host) {
  if (device_paused(state)) return false;
  // Filled in an inner block because start_bridge takes the same single permit and locks the slot
  // again; still holding them there would block the restart on itself.
  std::optional<std::tuple<std::string, std::string, bool>> copy;
  {
    auto permit = state.start_lock().acquire();
    auto slot = state.slot().lock();
    if (!slot) return fail("bridge state lock poisoned");
    if (!live_entry(**slot)) return false;
    copy.emplace((**slot)->agent_id, (**slot)->api_key, (**slot)->dev);
  }
  auto [agent, key, dev] = std::move(*copy);
  // A pause that arrives after the first check gives the kPausedText error here, not false.
  QOVA_TRY(start_bridge(state, host, agent, key, dev));
  return true;
}

bool browser_bridge_status(BridgeState& state) {
  auto slot = state.slot().lock();
  return slot && live_entry(**slot);
}

std::string browser_bridge_agent(BridgeState& state) {
  auto slot = state.slot().lock();
  if (!slot || !live_entry(**slot)) return {};
  return (**slot)->agent_id;
}

void remember_reaper_identity(BridgeState& state, const Host& host) {
  auto daemons = agent_browser_daemon_dir(host);
  auto sockets = agent_browser_socket_dir(host);
  // With either folder unknown, an identity stored earlier stays in place.
  if (!daemons || !sockets) return;
  state.remember_reaper_identity(browser_reaper::identity_of(*daemons, *sockets, bridge_script_path(host)));
}

void reap_leftovers_in_background(const BridgeState& state) {
  auto identity = state.reaper_identity();
  if (!identity) return;
  // The identity is moved into the task, which may outlive this call and doesn't touch the state.
  rt::spawn_blocking([identity = std::move(*identity)] { browser_reaper::reap_leftovers(identity); });
}

void prepare_reaper(BridgeState& state, const Host& host) {
  // Has to come first: without a stored identity the sweep returns at once.
  remember_reaper_identity(state, host);
  reap_leftovers_in_background(state);
}

}  // namespace qova_desktop_app_lib::browser
