#pragma once
// Meeting capture sessions: at most one recording at a time, written by its
// own capture thread into a new spool of the recordings folder
// (recordings.h; format in spool.h).
//
// start waits up to ten seconds for the capture thread to report which
// sources opened; a thread that does not answer in time leaves a stale
// session (stop flag set, no keep-awake hold) that the next start or a
// cancel discards. While a recording runs a "recording" keep-awake hold
// keeps the system from idle sleep.
//
// The capture thread is a service thread "meeting-capture": its stop token
// is the session's stop flag, cancelled once and never cleared, and a
// cancel wakes the thread from its wait between two ticks. The thread owns
// the audio connection: it takes in the sources' audio once per tick, so
// it is the only thread the recording wakes ten times a second.
//
// A source that stops delivering mid-recording (its sound server was
// stopped or crashed, its device went away) does not end the recording:
// silence takes its place in time, the audio host opens it again once it
// is back, and the page hears "meeting-capture://source-lost" and then
// "meeting-capture://source-restored" with how long it was away.
//
// Lock: the MeetingCapture mutex is held by start for its whole run (the
// wait for the sources included) and by cancel across the join of the
// thread; the capture thread never takes it. is_capturing only tries it.
// The commands run on the blocking pool, never on the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/error.h"
#include "platform/os/audio.h"
#include "platform/rt/service_thread.h"
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/meetings/meeting_capture/recordings.h"
#include "src/meetings/meeting_capture/spool.h"
#include "src/shell/power/power.h"
#include "src/shell/sleep_watch/sleep_watch.h"

namespace qova_desktop_app_lib::meeting_capture {

struct CaptureSources {
  bool mic = false;
  bool system_audio = false;
};
// {"mic": …, "systemAudio": …}
commands::Json to_json(const CaptureSources& sources);

struct SpooledWav {
  std::string relative;
  std::filesystem::path absolute;
  std::uint64_t frames = 0;
};

// What the capture thread opened for one recording. The streams are
// released before `host`, the audio connection they live on, which the
// capture thread dispatches before each tick (none for sources that
// deliver by themselves).
struct OpenedSources {
  std::shared_ptr<audio::AudioHost> host;
  std::unique_ptr<audio::InputStream> mic_stream;
  std::shared_ptr<audio::CaptureBuffer> mic;
  std::unique_ptr<audio::SystemAudioStream> system_stream;
  std::shared_ptr<audio::CaptureBuffer> system;
};
// Opens the microphone ("mic") and the system audio; prints its failures.
using OpenSources = std::function<OpenedSources()>;
// The default microphone and the system audio of the PulseAudio server.
OpenSources pulse_sources(qova::os::audio::PulseOptions options = {});

using LevelFn = std::function<void(float)>;

// A source of a running recording that stopped delivering (its sound
// server or device went away: `lost_ms` none) or came back after
// `lost_ms` milliseconds; `at_ms` is the time since the recording began.
// The recording goes on meanwhile, silence in that source's place.
struct SourceChange {
  std::string source;  // "mic" or "systemAudio", as the start's answer names them
  std::uint64_t at_ms = 0;
  std::optional<std::uint64_t> lost_ms;
};
using SourceFn = std::function<void(const SourceChange&)>;
// {"source": …, "atMs": …} and, once back, "lostMs": ….
commands::Json to_json(const SourceChange& change);
inline constexpr std::string_view kSourceLostEvent = "meeting-capture://source-lost";
inline constexpr std::string_view kSourceRestoredEvent = "meeting-capture://source-restored";

inline constexpr std::string_view kAlreadyRecording = "A recording is already in progress.";
inline constexpr std::string_view kCouldNotStart = "Couldn't start audio capture.";
inline constexpr std::string_view kNoAudioSource =
    "Couldn't capture any audio — grant microphone and screen recording access.";
inline constexpr std::string_view kNotRecording = "No recording in progress.";
inline constexpr std::string_view kThreadCrashed = "The recording thread crashed.";
inline constexpr std::string_view kNoAudio = "The recording produced no audio.";

struct Options {
  OpenSources open_sources;                // default: pulse_sources()
  std::shared_ptr<Recordings> recordings;  // default: in the XDG cache dir
  std::chrono::milliseconds handshake_wait{10000};
  std::uint64_t frame_limit = kMaxSpoolFrames;
};

class MeetingCapture {
 public:
  explicit MeetingCapture(Options options = {});
  ~MeetingCapture();
  MeetingCapture(const MeetingCapture&) = delete;
  MeetingCapture& operator=(const MeetingCapture&) = delete;

  // `on_source` hears of sources lost and back while the recording runs,
  // on the capture thread.
  qova::base::Result<CaptureSources> start(LevelFn emit_level, SourceFn on_source = {});
  // The relative spool path.
  qova::base::Result<std::string> stop();
  void cancel();
  // The quit: a recording still running is stopped and its spool kept, as
  // stop() keeps it (finished, its header matching its data); a start
  // under way is waited for and then stopped the same way, and every later
  // start is refused. Afterwards no capture thread runs, so nothing calls
  // a level function any more.
  void close();
  std::optional<std::string> active_spool();
  // Never blocks: a busy lock counts as capturing.
  bool is_capturing();

 private:
  struct Outcome;
  struct Session {
    SpoolTarget target;
    std::optional<power::KeepAwake> hold;
    qova::rt::ServiceThread thread;  // its stop token is the stop flag
    std::shared_ptr<Outcome> outcome;
    bool stopped() const { return thread.stop_token().cancelled(); }
  };
  // Sets the stop flag, joins, deletes the spool, releases the hold.
  static void discard(Session& session);

  Options options_;
  std::mutex mu_;
  std::optional<Session> session_;
  bool closed_ = false;  // under mu_
};

// start_meeting_capture, stop_meeting_capture, cancel_meeting_capture,
// active_meeting_spool: no arguments, any window, on the blocking pool
// (start waits for the sources, stop and cancel for the thread, and every
// one of them may wait behind a start).
void register_commands(commands::Table& table);
// What the sleep watcher asks before the system sleeps: whether `capture`
// records; no once it is gone.
sleep_watch::IsCapturing sleep_probe(std::weak_ptr<MeetingCapture> capture);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
// Its start-up step registers the capture (made with the Options stand-in
// when there is one), its Recordings (which the meeting-audio commands
// read from) and its sleep_watch::CaptureProbe; its quit step
// closes the capture, so a recording running at quit is stopped and kept
// before the App and the states go.
commands::Module descriptor();

}  // namespace qova_desktop_app_lib::meeting_capture
