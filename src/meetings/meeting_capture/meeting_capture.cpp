/*
 * Runs one meeting recording at a time on its own thread and answers the web client's commands
 * about it. start names a new spool and launches run_capture, which opens the sources, reports
 * through a one-shot hand-shake, mixes into the spool until stopped and leaves its result in a
 * shared Outcome. stop, cancel and close join that thread before they touch its result or its
 * file. mu_ guards session_ and closed_; the sources, mixer and source watch belong to the capture
 * thread alone. A recording's path goes out only through stop or active_spool, in its relative
 * form.
 */
#include "src/meetings/meeting_capture/meeting_capture.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>
#include <vector>

#include "platform/base/log.h"
#include "platform/rt/oneshot.h"
#include "platform/shell/app.h"
#include "src/meetings/meeting_capture/console.h"
#include "src/meetings/meeting_capture/mic_source.h"
#include "src/meetings/meeting_capture/system_tap.h"

namespace qova_desktop_app_lib::meeting_capture {

using qova::base::Result;

namespace {

constexpr std::string_view kHoldPurpose = "recording";
constexpr std::string_view kHoldReason = "Qova is recording a meeting";
// 28800 s is 8 hours.
constexpr double kHoldSeconds = 28800.0;

using Handshake = std::variant<CaptureSources, std::string>;
using ThreadResult = std::variant<SpooledWav, std::string>;

// Errors are dropped on purpose: callers also use it for a spool that was perhaps never created.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Whether each opened source delivers, looked at after every pull: a
// source lost and one back are told (and printed), the latter with how
// long it was away.
class SourceWatch {
 public:
  // The watch keeps raw stream pointers, so check must not run once the streams are reset;
  // run_capture makes its last pull before that.
  SourceWatch(const OpenedSources& sources, SourceFn on_change) : on_change_(std::move(on_change)) {
    if (auto* mic = sources.mic_stream.get())
      watched_.push_back({"mic", [mic] { return mic->delivering(); }, std::nullopt});
    if (auto* system = sources.system_stream.get())
      watched_.push_back({"systemAudio", [system] { return system->delivering(); }, std::nullopt});
  }

  void check() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& w : watched_) {
      const bool delivering = w.delivering();
      // lost_since is the remembered state: empty while the source delivers, set while it is away.
      // Only a change gets past this line, so a source that stays silent for many pulls is told
      // once.
      if (delivering == !w.lost_since) continue;
      // Times count from the making of the watch, just after the sources opened. A source lost at
      // 5000 ms and back at 7500 ms gives at_ms 5000 without lost_ms, then at_ms 7500 with lost_ms
      // 2500.
      SourceChange change{w.name, ms_between(began_, now), std::nullopt};
      if (!delivering) {
        w.lost_since = now;
        print_line(w.name + ": lost; silence is recorded in its place until it is back");
        qova::log::warn(kLogTarget, "{} lost during a recording", w.name);
      } else {
        // Must be read before the reset below clears the start of the gap.
        change.lost_ms = ms_between(*w.lost_since, now);
        w.lost_since.reset();
        print_line(fmt::format("{}: back after {} ms", w.name, *change.lost_ms));
        qova::log::info(kLogTarget, "{} back after {} ms", w.name, *change.lost_ms);
      }
      if (on_change_) on_change_(change);
    }
  }
  // Before the streams go: what never came back.
  void report_still_lost() const {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& w : watched_)
      if (w.lost_since)
        print_line(
            fmt::format("{}: still lost at the end, for its last {} ms", w.name, ms_between(*w.lost_since, now)));
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    std::string name;
    std::function<bool()> delivering;
    std::optional<Clock::time_point> lost_since;
  };
  static std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  }

  Clock::time_point began_ = Clock::now();
  SourceFn on_change_;
  std::vector<Watched> watched_;
};

// The capture thread's body: open the sources, answer the hand-shake,
// mix until stopped, tear down.
ThreadResult run_capture(const OpenSources& open, const SpoolTarget& target, const qova::rt::CancelToken& stop,
                         qova::rt::Oneshot<Handshake>::Sender& handshake, const LevelFn& emit_level,
                         const SourceFn& on_source, std::uint64_t frame_limit) {
  OpenedSources sources = open();
  SourceWatch watch(sources, on_source);
  // Dispatching comes first, so the check sees the state the newest host events left. The mixing
  // loop calls this on the capture thread, and so the source callback runs there too.
  std::function<void()> pull = [host = sources.host.get(), &watch] {
    if (host) host->dispatch();
    watch.check();
  };
  bool has_mic = sources.mic_stream != nullptr;
  bool has_system = sources.system_stream != nullptr;
  if (!has_mic && !has_system) {
    // The same sentence goes out twice: start hears the hand-shake, while a later stop reads the
    // returned result if start had given up waiting.
    print_line("neither microphone nor system audio could be opened");
    handshake.send(std::string(kNoAudioSource));
    return std::string(kNoAudioSource);
  }
  auto* mic = has_mic ? sources.mic.get() : nullptr;
  auto* system = has_system ? sources.system.get() : nullptr;

  auto mixer = SpoolMixer::create(target.absolute, frame_limit);
  if (!mixer) {
    print_line("spool create failed: " + mixer.error().message);
    sources.mic_stream.reset();
    sources.system_stream.reset();  // released without being stopped
    handshake.send(mixer.error().message);
    return mixer.error().message;
  }
  // Sent only after the mixer exists, so a start that succeeds has both a source and a created
  // spool.
  handshake.send(CaptureSources{has_mic, has_system});  // nobody listening is fine

  Result<void> looped;
  // A stop may already be requested here, when start timed out while the sources were opening. The
  // loop is then skipped and the normal teardown still runs.
  if (!stop.cancelled()) looped = run_mixing_loop(*mixer, mic, system, stop, emit_level, pull);
  pull();  // what arrived after the last tick, for finish
  watch.report_still_lost();

  // The streams go first, but their buffers stay in sources until the return, because finish still
  // reads what is left in them.
  sources.mic_stream.reset();
  if (sources.system_stream) {
    (void)sources.system_stream->stop();
    sources.system_stream.reset();
  }
  if (!looped) {
    mixer->abandon();
    return looped.error().message;
  }
  auto frames = mixer->finish(mic, system);
  if (!frames) return frames.error().message;
  return SpooledWav{target.relative, target.absolute, *frames};
}

}  // namespace

// Shared by the thread body and the session. The thread writes it once and stop reads it only
// after the join, so it needs no lock.
struct MeetingCapture::Outcome {
  std::optional<ThreadResult> result;  // empty after join: the thread crashed
};

commands::Json to_json(const CaptureSources& sources) {
  commands::Json j = commands::Json::object();
  j["mic"] = sources.mic;
  j["systemAudio"] = sources.system_audio;
  return j;
}

commands::Json to_json(const SourceChange& change) {
  commands::Json j = commands::Json::object();
  j["source"] = change.source;
  j["atMs"] = change.at_ms;
  // The key is present only when a source came back; its absence marks a loss.
  if (change.lost_ms) j["lostMs"] = *change.lost_ms;
  return j;
}

// Nothing connects here: the returned function does it at each call, on the capture thread. Each
// source is optional, and a failed connection yields empty sources, which run_capture reports as
// no audio source.
OpenSources pulse_sources(qova::os::audio::PulseOptions options) {
  return [options] {
    OpenedSources out;
    auto connected = qova::os::audio::connect_pulse(options);
    if (!connected) {
      (void)open_system_audio(nullptr, connected.error().message);
      return out;
    }
    std::shared_ptr<audio::AudioHost> host(std::move(*connected));
    out.host = host;
    if (auto mic = open_source(*host, host->default_input_device(), "mic")) {
      out.mic_stream = std::move(mic->stream);
      out.mic = std::move(mic->buffer);
    }
    if (auto system = open_system_audio(host.get(), {})) {
      out.system_stream = std::move(system->stream);
      out.system = std::move(system->buffer);
    }
    return out;
  };
}

MeetingCapture::MeetingCapture(Options options) : options_(std::move(options)) {
  if (!options_.open_sources) options_.open_sources = pulse_sources();
  if (!options_.recordings) options_.recordings = std::make_shared<Recordings>();
}

MeetingCapture::~MeetingCapture() {
  // A recording still running at exit is finished, its spool kept.
  std::lock_guard lock(mu_);
  if (session_) session_->thread.stop_and_join();
}

// Joins before removing, or the thread could still create or write the spool afterwards. The
// caller holds mu_ and resets session_ itself.
void MeetingCapture::discard(Session& session) {
  session.thread.stop_and_join();
  remove_quietly(session.target.absolute);
  session.hold.reset();
}

// Holds mu_ through the whole hand-shake wait, so stop and cancel queue behind it. The callbacks
// run on the capture thread and must not call methods that wait for mu_: cancel joins that thread
// while holding it, and both would wait forever.
Result<CaptureSources> MeetingCapture::start(LevelFn emit_level, SourceFn on_source) {
  std::lock_guard lock(mu_);
  if (closed_) return qova::base::fail(kCouldNotStart);
  // A session can be present yet stopped, since a timed-out start leaves one behind. Its thread is
  // joined and its spool removed before a new one begins.
  if (session_) {
    if (!session_->stopped()) return qova::base::fail(kAlreadyRecording);
    discard(*session_);
    session_.reset();
  }
  auto target = QOVA_TRY(options_.recordings->new_spool());
  auto outcome = std::make_shared<Outcome>();
  auto [tx, rx] = qova::rt::Oneshot<Handshake>::make();
  auto handshake = std::make_shared<qova::rt::Oneshot<Handshake>::Sender>(std::move(tx));

  auto thread = qova::rt::ServiceThread::start(
      "meeting-capture", [open = options_.open_sources, target, handshake, emit_level, on_source,
                          limit = options_.frame_limit, outcome](const qova::rt::CancelToken& stop) {
        try {
          outcome->result = run_capture(open, target, stop, *handshake, emit_level, on_source, limit);
        } catch (...) {
          // Left empty: the stop reports a crashed thread.
        }
      });
  if (!thread) return qova::base::fail(kCouldNotStart);

  // Three ways out: sources (recording runs), a sentence (opening or spool creation failed), or no
  // message within handshake_wait.
  auto message = rx.receive(qova::rt::CancelToken::never(), qova::rt::deadline_after(options_.handshake_wait));
  if (message && std::holds_alternative<CaptureSources>(*message)) {
    auto sources = std::get<CaptureSources>(*message);
    session_.emplace(Session{target, std::nullopt, std::move(*thread), outcome});
    // Taken only once the sources are open, so a failed start never holds anything.
    session_->hold.emplace(kHoldPurpose, kHoldReason, kHoldSeconds);
    return sources;
  }
  if (message) {
    auto sentence = std::get<std::string>(*message);
    print_line("start: sources failed to open: " + sentence);
    // This join is short, as run_capture returns right after sending a sentence.
    thread->stop_and_join();
    remove_quietly(target.absolute);
    return qova::base::fail(sentence);
  }
  print_line("start: timed out waiting for the audio sources");
  // Only requested, not joined: the thread may still be stuck opening a source. The session is
  // kept so that a later start, stop or cancel can join it and deal with its spool.
  thread->request_stop();
  session_.emplace(Session{target, std::nullopt, std::move(*thread), outcome});
  return qova::base::fail(kCouldNotStart);
}

Result<std::string> MeetingCapture::stop() {
  std::optional<Session> session;
  {
    std::lock_guard lock(mu_);
    // Taking the session out under the lock lets just one of two concurrent stops have it; the
    // other answers kNotRecording. The join then happens without mu_.
    session.swap(session_);
  }
  if (!session) return qova::base::fail(kNotRecording);
  session->thread.stop_and_join();

  Result<std::string> answer;
  auto& result = session->outcome->result;
  if (!result) {
    answer = qova::base::fail(kThreadCrashed);
  } else if (auto* sentence = std::get_if<std::string>(&*result)) {
    print_line("stop: capture thread failed: " + *sentence);
    answer = qova::base::fail(*sentence);
  } else {
    auto& wav = std::get<SpooledWav>(*result);
    // Whole seconds at 16000 samples each, rounded down: 40000 samples print as ~2s.
    print_line(fmt::format("stop: {} samples (~{}s) spooled at {}", wav.frames, wav.frames / 16000, wav.relative));
    if (wav.frames > 0) {
      answer = wav.relative;
    } else {
      // A spool without samples is not handed out; it is deleted and the caller gets kNoAudio.
      remove_quietly(wav.absolute);
      answer = qova::base::fail(kNoAudio);
    }
  }
  session->hold.reset();
  return answer;
}

// Does nothing without a session. The join happens under mu_, so a start issued meanwhile waits
// until the old spool is gone.
void MeetingCapture::cancel() {
  std::lock_guard lock(mu_);
  if (!session_) return;
  discard(*session_);
  session_.reset();
}

void MeetingCapture::close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a start already under way finishes first and its session is seen
    // below, while later ones fail. The lock is released before stop, which takes mu_ itself.
    closed_ = true;
    if (!session_) return;
  }
  // Its lines are printed; nobody is left to hear the answer.
  (void)stop();
}

std::optional<std::string> MeetingCapture::active_spool() {
  std::lock_guard lock(mu_);
  if (!session_) return std::nullopt;
  return session_->target.relative;
}

bool MeetingCapture::is_capturing() {
  std::unique_lock lock(mu_, std::try_to_lock);
  // A held lock means another call, such as a start waiting for its sources, is at work; that
  // counts as capturing.
  if (!lock.owns_lock()) return true;
  return session_ && !session_->stopped();
}

void register_commands(commands::Table& table) {
  table.add({.name = "start_meeting_capture",
             .lane = commands::Lane::Blocking,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto capture = QOVA_TRY(call.state<MeetingCapture>("state"));
               auto app = QOVA_TRY(call.state<qova::shell::App>("app"));
               // The capture thread calls through this pointer for as long as it runs, so the app
               // must outlive the recording.
               auto* shell = app;
               auto sources = QOVA_TRY(capture->start(
                   [shell](float level) { (void)shell->emit(kLevelEvent, commands::Json(level)); },
                   [shell](const SourceChange& change) {
                     (void)shell->emit(change.lost_ms ? kSourceRestoredEvent : kSourceLostEvent, to_json(change));
                   }));
               return to_json(sources);
             }});
  table.add({.name = "stop_meeting_capture",
             .lane = commands::Lane::Blocking,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto capture = QOVA_TRY(call.state<MeetingCapture>("state"));
               auto path = QOVA_TRY(capture->stop());
               return commands::Json(path);
             }});
  table.add({.name = "cancel_meeting_capture",
             .lane = commands::Lane::Blocking,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto capture = QOVA_TRY(call.state<MeetingCapture>("state"));
               capture->cancel();
               return commands::Json(nullptr);
             }});
  table.add({.name = "active_meeting_spool",
             .lane = commands::Lane::Blocking,
             .body = [](const commands::Call& call) -> commands::Answer {
               auto capture = QOVA_TRY(call.state<MeetingCapture>("state"));
               auto spool = capture->active_spool();
               if (!spool) return commands::Json(nullptr);
               return commands::Json(*spool);
             }});
}

}  // namespace qova_desktop_app_lib::meeting_capture
