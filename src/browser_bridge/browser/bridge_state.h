#pragma once
// The browser module's state: the host it runs against, the start lock, the
// slot of the running bridge and the pause flag (bridge.h says how they are
// used), the identity the reaper proves leftovers by, the lock of the
// bridge's installation and the device identity. The module's start-up step makes one and
// registers it with the App's managed state; a test makes its own.
//
// The command bodies hand the services the state they borrow
// (call.state<BridgeState>); only the stop that the sign-out's revocation
// task runs from a pool thread finds it through bridge_state(), the state
// installed last while anyone holds it. With none installed (before start-up,
// after teardown) bridge_state() fails with kBridgeNotRunning: nothing is
// made up in its place.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/child.h"
#include "platform/rt/poisonable_mutex.h"
#include "platform/rt/semaphore.h"
#include "src/browser_bridge/browser/host.h"
#include "src/browser_bridge/browser_reaper/browser_reaper.h"

namespace qova_desktop_app_lib::browser {

struct BridgeProc {
  qova::os::Child child;
  std::string agent_id;
  std::string api_key;
  bool dev = false;
};

class BridgeState {
 public:
  explicit BridgeState(Host host = {}) : host_(std::move(host)) {}
  BridgeState(const BridgeState&) = delete;
  BridgeState& operator=(const BridgeState&) = delete;

  // The host as given; browser::host_of() fills in the defaults.
  Host given_host() const {
    std::lock_guard lock(mutex_);
    return host_;
  }
  void set_host(Host host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }

  qova::rt::Semaphore& start_lock() { return start_lock_; }
  qova::rt::PoisonableMutex<std::optional<BridgeProc>>& slot() { return slot_; }
  qova::rt::PoisonableMutex<bool>& paused() { return paused_; }
  // The reaper's identity of this installation, once remembered.
  std::optional<browser_reaper::Identity> reaper_identity() const {
    std::lock_guard lock(mutex_);
    return reaper_identity_;
  }
  void remember_reaper_identity(browser_reaper::Identity identity) {
    std::lock_guard lock(mutex_);
    reaper_identity_ = std::move(identity);
  }
  // Held across a check and installation of the bridge's packages.
  std::mutex& install_mutex() { return install_mutex_; }
  // The device identity: `compute`'s on the first call, the same after.
  std::string device_id(const std::function<std::string()>& compute) {
    std::call_once(device_id_once_, [&] { device_id_ = compute(); });
    return device_id_;
  }

 private:
  mutable std::mutex mutex_;
  Host host_;
  std::optional<browser_reaper::Identity> reaper_identity_;
  qova::rt::Semaphore start_lock_{1};
  qova::rt::PoisonableMutex<bool> paused_{false};
  qova::rt::PoisonableMutex<std::optional<BridgeProc>> slot_;
  std::mutex install_mutex_;
  std::once_flag device_id_once_;
  std::string device_id_;
};

// Makes `state` the one in use (held weakly: it goes with its owner).
void install_bridge_state(const std::shared_ptr<BridgeState>& state);

inline constexpr std::string_view kBridgeNotRunning =
    "Computer Control isn't available right now. Restart Qova and try again.";

// The state in use, or kBridgeNotRunning; see above.
qova::base::Result<std::shared_ptr<BridgeState>> bridge_state();

}  // namespace qova_desktop_app_lib::browser
