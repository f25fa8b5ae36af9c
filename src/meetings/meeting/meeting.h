#pragma once
// Meetings seen from the microphone, and the prompt that offers to take
// notes.
//
// The watcher, a thread named "qova-meeting-watcher", polls every 2 s
// whether another program records from a microphone. Five busy polls in a
// row announce a meeting ("meeting://detected" with the name of the
// application that was in front at the first of them) unless detection is
// switched off or the recorder pill is open; the first free poll after an
// announced run emits "meeting://ended" when detection is on or the pill
// is open at that moment. The watcher starts with the application and
// runs until the process ends; switching detection off only silences it.
//
// The prompt is the floating window `meeting-prompt` at the top-right of
// the primary display; there is at most one, and opening it again
// re-targets the open one.
//
// Threading: the prompt functions and commands run on the main thread;
// step() and the probes on any thread; frontmost_app_name_blocking on any
// thread but the main one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "platform/rt/service_thread.h"
#include "platform/shell/app.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"

namespace qova_desktop_app_lib::meeting {

using qova::base::Result;

inline constexpr std::string_view kDetectedEvent = "meeting://detected";
inline constexpr std::string_view kEndedEvent = "meeting://ended";
inline constexpr std::string_view kThreadName = "qova-meeting-watcher";
inline constexpr std::chrono::milliseconds kPollInterval{2000};
inline constexpr std::chrono::milliseconds kNameWait{1000};
inline constexpr std::uint32_t kBusyPollsToAnnounce = 5;

// The detection switch, on at start: the module's state, written by
// set_meeting_detection_enabled and read by the watcher once per poll;
// relaxed reads and writes.
struct DetectionSwitch {
  std::atomic<bool> enabled{true};
};

// ---- the state machine
enum class Poll { Free, Busy, Ignored };

struct WatcherState {
  std::uint32_t run_length = 0;  // saturating
  bool announced = false;
  std::string app_name;
};

struct Emission {
  enum class Kind { Quiet, Detected, Ended };
  Kind kind = Kind::Quiet;
  std::string app_name;  // Detected only
};

// One poll. `fetch_app_name` is asked at the first busy poll of a run.
Emission step(WatcherState& state, Poll poll, bool enabled, bool pill_open,
              const std::function<std::string()>& fetch_app_name);

// ---- the probes
namespace coreaudio {
enum class ProbeAnswer { NotInUse, InUseByOther, Undetermined };
// Another process's record stream on a real source (PulseAudio's source
// outputs); undetermined when the list cannot be read.
ProbeAnswer other_process_using_microphone();
// The frontmost application's name (X11 _NET_ACTIVE_WINDOW), unchanged.
// Main thread.
std::optional<std::string> frontmost_app_name();
}  // namespace coreaudio

// The probe, falling back to the default source's state when the stream
// list cannot be read (running counts as busy; no default source or a
// failed query ignores the poll).
Poll poll_microphone();

// Asks the main thread for the frontmost application's name (`name`,
// default: X11's) and waits at most 1 s; "" on a time-out, a failed post or
// no name.
using NameQuery = std::function<std::optional<std::string>()>;
std::string frontmost_app_name_blocking(qova::shell::App& app, NameQuery name = {});

// ---- the watcher
struct WatcherOptions {
  std::chrono::milliseconds interval = kPollInterval;
  std::function<Poll()> poll;                              // default: poll_microphone
  std::function<bool(qova::shell::App&)> pill_open;        // default: recorder::pill_open
  std::function<std::string(qova::shell::App&)> app_name;  // default: frontmost_app_name_blocking
  std::function<bool()> enabled;                           // default: always on
};

class Watcher {
 public:
  ~Watcher();  // stops and joins the thread
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Null when the thread cannot be created. `app` must outlive it.
  static std::unique_ptr<Watcher> start(qova::shell::App& app, WatcherOptions options = {});

 private:
  Watcher() = default;
  qova::rt::ServiceThread thread_;
};

// The setup hook's step: the watcher (null without a thread), silenced
// while `detection` is off, which the module keeps until its quit step,
// before the App goes.
std::unique_ptr<Watcher> start_watcher(qova::shell::App& app, std::shared_ptr<const DetectionSwitch> detection);
// What the start-up step runs in place of start_watcher() when it is stood
// in for; an empty `start` leaves the watcher out (tests, whose App ends
// before the process).
struct WatcherStart {
  std::function<void(qova::shell::App&)> start;
};

// ---- the prompt
inline constexpr std::string_view kPromptLabel = "meeting-prompt";
inline constexpr int kPromptWidth = 320;
inline constexpr int kPromptHeight = 76;

struct PromptArgs {
  std::optional<std::string> app_name;
  std::optional<std::string> agent_id;
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
};
std::string prompt_address(const PromptArgs& args);
qova::shell::Position prompt_placement(const std::optional<qova::shell::Monitor>& primary);
Result<void> open_meeting_prompt(qova::shell::App& app, const PromptArgs& args);
Result<void> close_meeting_prompt(qova::shell::App& app);

// set_meeting_detection_enabled (on the managed DetectionSwitch),
// open_meeting_prompt, close_meeting_prompt: synchronous.
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::meeting
