#pragma once
// The bridge: one long-running Node child running the bridge script for
// one agent, with the user's API key, the device identity and the server
// URL in its environment (the environment is never logged: it holds the
// key). The module's state (bridge_state.h) holds:
//  - the start lock (first come, first served) serialises starts, stops
//    and the check of a refresh; it is held across the installation, the
//    kill sequence with its reap, and the spawn;
//  - the slot holds the running bridge (a short lock, never held while
//    waiting);
//  - the pause flag, false at launch, forbids starts. A start checks it
//    before it queues for the start lock and again once it holds it, so a
//    start that was waiting while the device was paused never runs.
// Lock order: the start lock before the slot.
#include <functional>
#include <string>

#include "platform/base/error.h"
#include "src/browser_bridge/browser/host.h"

namespace qova_desktop_app_lib::browser {

inline constexpr std::string_view kPausedText = "Device control is paused. Resume it to start the browser.";

class BridgeState;

// Each service works on the state it is given: the one a command body
// borrows, or the module's start-up step made.
bool device_paused(BridgeState& state);
void set_device_paused(BridgeState& state, bool paused);

qova::base::Result<void> start_bridge(BridgeState& state, const Host& host, const std::string& agent_id,
                                      const std::string& api_key, bool dev);
// Stops the bridge (SIGTERM, 700 ms, SIGKILL, at most 3 s for the exit) and
// reaps what it left. Never fails.
void stop_bridge(BridgeState& state);
// The same for the state in use (bridge_state.h), for callers on threads of
// their own (the sign-out's revocation task); with none in use no bridge
// runs, and there is nothing to stop.
void stop_bridge();
// The stop, for callers that hold the start lock.
void kill_current_bridge(BridgeState& state);
// Restarts a live bridge with its agent, key and flag and the settings of
// now; false when paused or nothing runs.
qova::base::Result<bool> restart_bridge(BridgeState& state, const Host& host);
bool browser_bridge_status(BridgeState& state);
std::string browser_bridge_agent(BridgeState& state);

// The reaper's view of this installation's paths, stored for later reaps.
void remember_reaper_identity(BridgeState& state, const Host& host);
// At launch: remembers the identity, then reaps what earlier runs left, in
// the background.
void prepare_reaper(BridgeState& state, const Host& host);
// Reaps what earlier runs left with the identity remembered, on the
// blocking pool.
void reap_leftovers_in_background(const BridgeState& state);
// What the start-up step runs in place of reap_leftovers_in_background()
// when it is stood in for; an empty `run` leaves the sweep out (tests: it
// may still read the process table when the test process ends).
struct LeftoverSweep {
  std::function<void()> run;
};

}  // namespace qova_desktop_app_lib::browser
