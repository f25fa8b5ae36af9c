#pragma once
// Audio capture: the default microphone as typed input streams, and the
// system audio (what other applications play) as one mono float stream.
//
// On Linux both come from the PulseAudio server (PipeWire's Pulse server
// works the same): the microphone is the default source, in its own sample
// format; a default source that is the monitor of a sink counts as no
// microphone, or system audio would be recorded twice. System audio is
// every sink input of the default sink whose process is neither this
// process nor one of its descendants, each recorded through its own
// monitor stream, followed as sink inputs come and go, and summed into
// 32-bit float mono at 16000 Hz. While nothing plays, the system stream
// delivers silence at the same rate, so both streams keep the same clock.
//
// Both streams of a host share one timeline, which starts when the host
// connected: the first frame of the microphone stream and the first sample
// of the system stream both belong to that instant, and the audio of
// either goes where it arrived from the server (audio_tap.h), not where it
// happened to be read or where the stream's sample count alone would put
// it. So the n-th frame of one stream and the n-th sample of the other
// came from the server at the same time, as two plain recorders of the
// two sources would see them. A microphone that starts late or pauses is
// led by silence; monitor audio that comes late fills the silence it was
// waited for or is dropped, so delivery delays never become a lasting lag.
//
// A sound server that goes away mid-recording is looked for again: the
// host connects again when it is back and opens both streams again on the
// same timeline, the time between being silence (delivering() tells).
//
// A host and its streams belong to the thread that made the host: every
// call, and the data and error callbacks, run on that thread, the
// callbacks inside dispatch(). Between two dispatches the server's audio
// waits in the connection, so its owner wakes only when it wants the
// audio, not at every fragment. An AudioHost must outlive every stream
// made from it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/rt/poisonable_mutex.h"

namespace qova::os::audio {

// Mono single-precision samples at 16000 Hz, shared between a source's
// callback (appends at the end) and the reader that removes runs from the
// front.
struct CaptureBuffer {
  rt::PoisonableMutex<std::deque<float>> samples;
};

enum class SampleFormat { I8, U8, I16, U16, I24, U24, I32, U32, I64, U64, F32, F64 };

// The short name of a sample format: "i8", "u8", "i16", ..., "f64".
std::string_view short_name(SampleFormat format);

struct StreamConfig {
  SampleFormat format = SampleFormat::F32;
  unsigned channels = 1;
  unsigned sample_rate = 16000;
};

struct InputDevice {
  std::string name;  // the server's name of the source
};

// One input stream; its data callback receives interleaved samples of the
// configured format in native byte order (whole samples, possibly not whole
// frames). Destroying it stops it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering.
  virtual base::Result<void> play() = 0;
  // Whether its audio comes: false from the moment its sound server (or
  // its source) goes away until the host has opened it again, which it
  // does by itself once they are back. The time between is silence in its
  // place on the timeline.
  virtual bool delivering() const { return true; }
};

// The system audio stream: delivers 32-bit float mono 16000 Hz samples as
// little-endian bytes. Destroying it releases it.
class SystemAudioStream {
 public:
  virtual ~SystemAudioStream() = default;
  virtual base::Result<void> start() = 0;
  virtual base::Result<void> stop() = 0;
  // As InputStream::delivering: false while the sound server is away
  // (silence is delivered meanwhile, in time), true again once the host
  // follows the output again.
  virtual bool delivering() const { return true; }
};

using InputDataFn = std::function<void(std::span<const std::byte> samples)>;
using ErrorFn = std::function<void(const std::string& error)>;
using SystemDataFn = std::function<void(std::span<const std::byte> samples)>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Runs what the connection has ready (the streams' callbacks among it)
  // without waiting for more.
  virtual void dispatch() {}
  // The default microphone, or none when the system has none.
  virtual std::optional<InputDevice> default_input_device() = 0;
  virtual base::Result<StreamConfig> default_input_config(const InputDevice& device) = 0;
  // Built but not started. Only formats the host can deliver are accepted.
  virtual base::Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device,
                                                                        const StreamConfig& config, InputDataFn data,
                                                                        ErrorFn error) = 0;
  // The system audio stream, not started; none (without an error) when the
  // system has no output to follow; an error when the output cannot be
  // read.
  virtual base::Result<std::optional<std::unique_ptr<SystemAudioStream>>> open_system_audio(SystemDataFn data) = 0;
};

struct PulseOptions {
  std::string server;  // empty: the client library's default (PULSE_SERVER, the user's socket)
  std::string client_name = "Qova";
};

// Connects to the PulseAudio server without starting one, waiting a few
// seconds at most for the connection to be ready.
base::Result<std::unique_ptr<AudioHost>> connect_pulse(const PulseOptions& options = {});

// Whether `pid` is `ancestor` or one of its descendants, by the parent
// links in /proc.
bool is_self_or_descendant(long pid, long ancestor);

}  // namespace qova::os::audio
