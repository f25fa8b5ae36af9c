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

struct BridgeProc {
  os::Child child;
  std::string agent_id;
  std::string api_key;
  bool dev = false;
};

rt::Semaphore& start_lock() {
  static rt::Semaphore lock(1);
  return lock;
}
rt::PoisonableMutex<std::optional<BridgeProc>>& bridge_slot() {
  static rt::PoisonableMutex<std::optional<BridgeProc>> slot;
  return slot;
}
rt::PoisonableMutex<bool>& paused_flag() {
  static rt::PoisonableMutex<bool> flag(false);
  return flag;
}

std::string server_url(const Host& host, bool dev) {
  if (auto own = host.env("QOVA_SERVER_URL"); own && qova::base::is_valid_utf8(*own)) return *own;
  const auto& e = qova::net::endpoints();
  return dev ? e.dev_api_base : e.api_base;
}

// True when the slot's bridge is alive; an exited one is cleared.
bool live_entry(std::optional<BridgeProc>& entry) {
  if (!entry) return false;
  auto exited = entry->child.try_wait();
  if (exited && *exited) {
    entry.reset();
    return false;
  }
  return true;  // still running, or the wait itself failed
}

Result<void> start_locked(const Host& host, const std::string& agent_id, const std::string& api_key, bool dev) {
  QOVA_TRY(ensure_deps(host));
  kill_current_bridge();
  const auto script = bridge_script_path(host);
  std::error_code ec;
  if (!std::filesystem::exists(script, ec))
    return fail("bridge script not found at " + qova::base::to_valid_utf8(script.native()));
  const auto url = server_url(host, dev);
  const auto settings = read_browser_settings(host);
  remember_reaper_identity(host);

  auto node = bundled_node_exe(host);
  os::ChildCommand cmd{node ? node->string() : std::string("node"), {script.string()}};
  cmd.stdout_mode = cmd.stderr_mode = os::Stdio::pipe;
  cmd.kill_on_drop = true;
  cmd.set_env("PATH", enriched_path(host));
  auto prefix = QOVA_TRY(bridge_node_dir(host));
  cmd.set_env("NODE_PATH", (prefix / "node_modules").string());
  cmd.set_env("QOVA_AGENT_ID", agent_id);
  cmd.set_env("QOVA_API_KEY", api_key);
  cmd.set_env("QOVA_BROWSER_DEVICE_ID", browser_device_id(host));
  cmd.set_env("QOVA_CLIENT_VERSION", std::string(kClientVersion));
  cmd.set_env("AGENT_BROWSER_BIN", agent_browser_bin(host).string());
  cmd.set_env("QOVA_SERVER_URL", url);
  cmd.set_env("QOVA_BROWSER_HEADLESS", settings.headless ? "1" : "0");
  cmd.set_env("QOVA_BROWSER_PROFILE", settings.profile);
  QOVA_TRY(configure_bridge_agent_browser(host, cmd));

  auto child = os::Child::spawn(cmd);
  if (!child) return fail("Couldn't start the Computer Control runtime: " + child.error().message);
  bridge_log::start(child->take_stdout(), child->take_stderr(), host.emit);

  auto slot = bridge_slot().lock();
  if (!slot) return fail("bridge state lock poisoned; bridge not started");  // the child is killed on drop
  **slot = BridgeProc{std::move(*child), agent_id, api_key, dev};
  return {};
}

}  // namespace

bool device_paused() {
  auto g = paused_flag().lock();
  return g && **g;
}

void set_device_paused(bool paused) {
  if (auto g = paused_flag().lock()) **g = paused;
}

Result<void> start_bridge(const Host& host, const std::string& agent_id, const std::string& api_key, bool dev) {
  if (device_paused()) return fail(kPausedText);
  auto permit = QOVA_TRY(start_lock().acquire());
  // A pause may have come while this start waited its turn.
  if (device_paused()) return fail(kPausedText);
  return start_locked(host, agent_id, api_key, dev);
}

void kill_current_bridge() {
  std::optional<BridgeProc> taken;
  if (auto slot = bridge_slot().lock()) taken = std::exchange(**slot, std::nullopt);
  if (taken) {
    auto& child = taken->child;
    if (child.id()) {
      (void)child.signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    (void)child.kill();
    (void)child.wait(rt::CancelToken::never(), rt::deadline_after(std::chrono::seconds(3)));
    taken.reset();
  }
  rt::run_blocking([] { browser_reaper::reap(); });
}

void stop_bridge() {
  auto permit = start_lock().acquire();
  kill_current_bridge();
}

Result<bool> restart_bridge(const Host& host) {
  if (device_paused()) return false;
  std::optional<std::tuple<std::string, std::string, bool>> copy;
  {
    auto permit = start_lock().acquire();
    auto slot = bridge_slot().lock();
    if (!slot) return fail("bridge state lock poisoned");
    if (!live_entry(**slot)) return false;
    copy.emplace((**slot)->agent_id, (**slot)->api_key, (**slot)->dev);
  }
  auto [agent, key, dev] = std::move(*copy);
  QOVA_TRY(start_bridge(host, agent, key, dev));
  return true;
}

bool browser_bridge_status() {
  auto slot = bridge_slot().lock();
  return slot && live_entry(**slot);
}

std::string browser_bridge_agent() {
  auto slot = bridge_slot().lock();
  if (!slot || !live_entry(**slot)) return {};
  return (**slot)->agent_id;
}

void remember_reaper_identity(const Host& host) {
  auto daemons = agent_browser_daemon_dir(host);
  auto sockets = agent_browser_socket_dir(host);
  if (!daemons || !sockets) return;
  browser_reaper::remember_identity(*daemons, *sockets, bridge_script_path(host));
}

void reap_leftovers_in_background() {
  rt::spawn_blocking([] { browser_reaper::reap_leftovers(); });
}

void prepare_reaper(const Host& host) {
  remember_reaper_identity(host);
  reap_leftovers_in_background();
}

}  // namespace qova_desktop_app_lib::browser
