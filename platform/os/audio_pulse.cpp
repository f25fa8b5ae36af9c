// The PulseAudio implementation of the audio host: one main loop and one
// context per host, run by the thread that owns the host; every stream of
// the host lives on that loop. Between two dispatch() calls nothing runs:
// the server's fragments wait in the connection, and a fragment's read
// callback runs before the later ones are even parsed, so when a fragment
// is read says little of when it was captured. What one dispatch read of a
// stream is placed as a whole after it: the newest of it came within a
// fragment's time (the server sends every 20 ms while a source runs), so
// it ends at the present, and the rest goes before it on the host's
// timeline (audio_tap.h). That is where a plain recorder of the source
// sees it. The server's own timing does worse here: its interpolated
// stream time runs on while a source delivers nothing (the first audio
// after a pause would go up to the pause's length too early), and a
// monitor reports the latency of its sink, which its audio never had.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "platform/os/audio.h"
#include "platform/os/audio_tap.h"
#include "platform/os/pulse_library.h"
#include "platform/os/pulse_loop.h"

namespace qova::os::audio {

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::U8: return "u8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::U24: return "u24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::U32: return "u32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

bool is_self_or_descendant(long pid, long ancestor) {
  // The chain of parents is short; the bound only guards against a loop
  // made of recycled ids while we walk.
  for (int steps = 0; steps < 4096; ++steps) {
    if (pid == ancestor) return true;
    if (pid <= 1) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (!(rest >> state >> parent)) return false;
    pid = parent;
  }
  return false;
}

namespace {

using base::Result;
using namespace pulse_loop;

constexpr unsigned kTapRate = 16000;
// dispatch() reads at most this many ready events: a server that floods the
// connection cannot keep the owner in it for ever.
constexpr int kDispatchRounds = 1000;

struct ServerNames {
  std::string default_source;
  std::string default_sink;
};

Result<ServerNames> server_names(Loop& loop) {
  ServerNames names;
  auto* op = pa().context_get_server_info(
      loop.ctx,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* n = static_cast<ServerNames*>(userdata);
        if (info && info->default_source_name) n->default_source = info->default_source_name;
        if (info && info->default_sink_name) n->default_sink = info->default_sink_name;
      },
      &names);
  if (!wait_op(loop, op)) return base::fail(pa_error(loop.ctx));
  return names;
}

struct SourceFacts {
  bool found = false;
  pa_sample_spec spec{};
  bool is_monitor = false;
};

Result<SourceFacts> source_facts(Loop& loop, const std::string& name) {
  SourceFacts facts;
  auto* op = pa().context_get_source_info_by_name(
      loop.ctx, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* f = static_cast<SourceFacts*>(userdata);
        if (eol == 0 && info) {
          f->found = true;
          f->spec = info->sample_spec;
          f->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
      },
      &facts);
  if (!wait_op(loop, op)) return base::fail(pa_error(loop.ctx));
  if (!facts.found) return base::fail("The audio source " + name + " is gone.");
  return facts;
}

struct SinkFacts {
  bool found = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string monitor{};
};

Result<SinkFacts> sink_facts(Loop& loop, const std::string& name) {
  SinkFacts facts;
  auto* op = pa().context_get_sink_info_by_name(
      loop.ctx, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* f = static_cast<SinkFacts*>(userdata);
        if (eol == 0 && info) {
          f->found = true;
          f->index = info->index;
          if (info->monitor_source_name) f->monitor = info->monitor_source_name;
        }
      },
      &facts);
  if (!wait_op(loop, op)) return base::fail(pa_error(loop.ctx));
  return facts;
}

// What a client receives of a source's format: the server converts byte
// order and decodes companded samples itself.
std::optional<SampleFormat> delivered_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> wire_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

class PulseInput final : public InputStream, LinkClient {
 public:
  PulseInput(std::shared_ptr<Loop> loop, InputDataFn data, ErrorFn error)
      : loop_(std::move(loop)), data_(std::move(data)), error_(std::move(error)) {
    loop_->after_dispatch.push_back(&placer_);
    loop_->clients.push_back(this);
  }
  ~PulseInput() override {
    std::erase(loop_->after_dispatch, &placer_);
    std::erase(loop_->clients, static_cast<LinkClient*>(this));
    release();
  }

  Result<void> connect(const InputDevice& device, const pa_sample_spec& spec) {
    spec_ = spec;
    device_ = device.name;
    frame_ = pa().frame_size(&spec);
    placement_ = Placement::microphone(spec.rate);
    { QOVA_TRY(open(true)); }
    wait_for(*loop_, kReadyWait, [&] { return !PA_STREAM_IS_GOOD(pa().stream_get_state(stream_)) || ready(); });
    if (!ready()) {
      auto why = PA_STREAM_IS_GOOD(pa().stream_get_state(stream_)) ? std::string("Timeout") : pa_error(loop_->ctx);
      return base::fail(why);
    }
    return {};
  }

  Result<void> play() override {
    struct Done {
      bool ok = false;
    } done;
    auto* op = pa().stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* d = static_cast<Done*>(userdata);
          d->ok = success != 0;
        },
        &done);
    if (!wait_op(*loop_, op) || !done.ok) return base::fail(pa_error(loop_->ctx));
    playing_ = true;
    return {};
  }

  bool delivering() const override { return stream_ && ready(); }

 private:
  bool ready() const { return pa().stream_get_state(stream_) == PA_STREAM_READY; }

  // The record stream on the loop's current context, not waited for.
  Result<void> open(bool corked) {
    stream_ = pa().stream_new(loop_->ctx, "Meeting microphone", &spec_, nullptr);
    if (!stream_) return base::fail(pa_error(loop_->ctx));
    pa().stream_set_state_callback(stream_, on_state, this);
    pa().stream_set_read_callback(stream_, on_read, this);
    auto attr = fragment_attr(spec_);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                (corked ? PA_STREAM_START_CORKED : 0));
    if (pa().stream_connect_record(stream_, device_.c_str(), &attr, flags) < 0) return base::fail(pa_error(loop_->ctx));
    return {};
  }
  void release() {
    if (!stream_) return;
    disconnect_stream(stream_);
    stream_ = nullptr;
  }
  void lost() override { release(); }

  // A stream that failed (its server or its source went away) is let go
  // and opened again every kRetry once the server is there; until its
  // audio comes, its place on the timeline is silence.
  void follow_up() {
    if (!playing_) return;
    const pa_usec_t now = pa().rtclock_now();
    if (stream_ && !PA_STREAM_IS_GOOD(pa().stream_get_state(stream_))) {
      release();
      reopen_at_ = now + kRetry;
    }
    if (!stream_ && loop_->ready() && now >= reopen_at_) {
      if (open(false)) {
        placement_.reopened();
      } else {
        release();
        reopen_at_ = now + kRetry;
      }
    }
    if (!delivering()) fill(placement_.fill_to(position(*loop_, now, spec_.rate)));
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseInput*>(userdata);
    // Said once per loss.
    if (pa().stream_get_state(s) == PA_STREAM_FAILED && self->was_ready_ && self->error_) {
      self->was_ready_ = false;
      self->error_(pa_error(pa().stream_get_context(s)));
    }
    if (pa().stream_get_state(s) == PA_STREAM_READY) self->was_ready_ = true;
  }
  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseInput*>(userdata);
    drain_readable(s, [&](std::span<const std::byte> bytes) {
      self->pending_.insert(self->pending_.end(), bytes.begin(), bytes.end());
    });
  }

  // `frames` of silence: zero bytes, but 0x80 for unsigned 8-bit samples.
  void fill(std::int64_t frames) {
    if (frames <= 0) return;
    std::byte silence[4096];
    std::memset(silence, spec_.format == PA_SAMPLE_U8 ? 0x80 : 0, sizeof silence);
    const std::size_t run = sizeof silence / frame_ * frame_;
    for (auto left = static_cast<std::size_t>(frames) * frame_; left > 0;) {
      const std::size_t n = std::min(left, run);
      data_(std::span<const std::byte>(silence, n));
      left -= n;
    }
  }

  // What the dispatch read, ending where it arrived on the host's
  // timeline: after silence for a gap or a late start.
  void place() {
    follow_up();
    if (pending_.size() < frame_) return;
    std::span<const std::byte> bytes(pending_.data(), pending_.size() / frame_ * frame_);
    const auto frames = static_cast<std::int64_t>(bytes.size() / frame_);
    const std::int64_t gap = placement_.place(position(*loop_, pa().rtclock_now(), spec_.rate) - frames, frames);
    fill(gap);
    // Audio that belongs where silence went out while the stream was gone.
    if (gap < 0) bytes = bytes.subspan(static_cast<std::size_t>(-gap) * frame_);
    if (!bytes.empty()) data_(bytes);
    // A partial frame waits for the rest.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames * frame_));
  }

  std::shared_ptr<Loop> loop_;
  InputDataFn data_;
  ErrorFn error_;
  pa_stream* stream_ = nullptr;
  std::string device_;
  bool was_ready_ = false;
  bool playing_ = false;
  pa_usec_t reopen_at_ = 0;
  pa_sample_spec spec_{};
  std::size_t frame_ = 1;
  Placement placement_{0};
  std::vector<std::byte> pending_;
  std::function<void()> placer_ = [this] { place(); };
};

// Follows the sink inputs of one sink, records each through a monitor
// stream and sums them on the host's timeline (TapClock), after each
// dispatch of the loop.
class PulseTap final : public SystemAudioStream, LinkClient {
 public:
  PulseTap(std::shared_ptr<Loop> loop, SystemDataFn data, std::string sink_name, SinkFacts sink)
      : loop_(std::move(loop)), data_(std::move(data)), sink_name_(std::move(sink_name)), sink_(std::move(sink)) {
    loop_->clients.push_back(this);
  }
  ~PulseTap() override {
    halt();
    std::erase(loop_->clients, static_cast<LinkClient*>(this));
  }

  Result<void> start() override {
    if (running_) return {};
    mix_ = TapClock();
    QOVA_TRY(link());
    running_ = true;
    loop_->after_dispatch.push_back(&clock_);
    return {};
  }

  Result<void> stop() override {
    bool good = loop_->context_good();
    halt();
    if (!good) return base::fail(pa_error(loop_->ctx));
    return {};
  }

  bool delivering() const override { return running_ && linked_; }

 private:
  struct Monitor {
    pa_stream* stream = nullptr;
    std::uint32_t index = PA_INVALID_INDEX;
    TapClock* mix = nullptr;
    const Loop* loop = nullptr;
  };

  // Follows the sink's inputs on the loop's current context.
  Result<void> link() {
    pa().context_set_subscribe_callback(loop_->ctx, on_event, this);
    auto* subscribed = pa().context_subscribe(loop_->ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (!wait_op(*loop_, subscribed)) {
      pa().context_set_subscribe_callback(loop_->ctx, nullptr, nullptr);
      return base::fail(pa_error(loop_->ctx));
    }
    linked_ = true;
    if (!wait_op(*loop_, pa().context_get_sink_input_info_list(loop_->ctx, on_sink_input, this))) {
      unlink();
      return base::fail(pa_error(loop_->ctx));
    }
    return {};
  }
  // On a new connection the sink is found again by its name (its index
  // and monitor are the new server's).
  Result<void> relink() {
    sink_ = QOVA_TRY(sink_facts(*loop_, sink_name_));
    if (!sink_.found || sink_.monitor.empty()) return base::fail("The sink " + sink_name_ + " is gone.");
    return link();
  }
  // Lets go of the subscription, the lookups and the monitor streams; the
  // clock keeps counting, silence while nothing follows the sink.
  void unlink() {
    linked_ = false;
    if (loop_->ctx) pa().context_set_subscribe_callback(loop_->ctx, nullptr, nullptr);
    if (loop_->context_good()) {
      if (auto* op = pa().context_subscribe(loop_->ctx, PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr))
        pa().operation_unref(op);
    }
    for (auto* op : lookups_) {
      pa().operation_cancel(op);
      pa().operation_unref(op);
    }
    lookups_.clear();
    for (auto& [index, m] : monitors_) {
      disconnect_stream(m->stream);
      mix_.forget(index);
    }
    monitors_.clear();
  }
  void lost() override { unlink(); }

  void halt() {
    if (!running_) return;
    running_ = false;
    unlink();
    std::erase(loop_->after_dispatch, &clock_);
  }

  void look_up(std::uint32_t index) {
    // Finished lookups are let go as new ones start.
    std::erase_if(lookups_, [](pa_operation* op) {
      if (pa().operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa().operation_unref(op);
      return true;
    });
    if (auto* op = pa().context_get_sink_input_info(loop_->ctx, index, on_sink_input, this)) lookups_.push_back(op);
  }

  void forget(std::uint32_t index) {
    auto it = monitors_.find(index);
    if (it == monitors_.end()) return;
    disconnect_stream(it->second->stream);
    mix_.forget(index);
    monitors_.erase(it);
  }

  bool is_ours(const pa_sink_input_info& info) const {
    const char* pid = pa().proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid) return false;
    char* end = nullptr;
    long value = std::strtol(pid, &end, 10);
    if (end == pid || *end != '\0' || value <= 0) return false;
    return is_self_or_descendant(value, static_cast<long>(::getpid()));
  }

  void follow(const pa_sink_input_info& info) {
    if (info.sink != sink_.index || is_ours(info)) {
      forget(info.index);
      return;
    }
    if (monitors_.contains(info.index)) return;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kTapRate, 1};
    auto* s = pa().stream_new(loop_->ctx, "Meeting system audio", &spec, nullptr);
    if (!s) return;
    auto m = std::make_unique<Monitor>(Monitor{s, info.index, &mix_, loop_.get()});
    if (pa().stream_set_monitor_stream(s, info.index) < 0) {
      pa().stream_unref(s);
      return;
    }
    pa().stream_set_read_callback(s, on_monitor_read, m.get());
    auto attr = fragment_attr(spec);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa().stream_connect_record(s, sink_.monitor.c_str(), &attr, flags) < 0) {
      pa().stream_set_read_callback(s, nullptr, nullptr);
      pa().stream_unref(s);
      return;
    }
    monitors_.emplace(info.index, std::move(m));
  }

  void tick() {
    pa_usec_t now = pa().rtclock_now();
    if (!linked_ && loop_->ready() && now >= relink_at_) {
      if (!relink()) relink_at_ = now + kRetry;
      now = pa().rtclock_now();
    }
    auto sum = mix_.take(position(*loop_, now, kTapRate));
    if (sum.empty()) return;
    std::vector<std::byte> bytes(sum.size() * 4);
    for (std::size_t i = 0; i < sum.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(sum[i]);
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
    }
    data_(bytes);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* self = static_cast<PulseTap*>(userdata);
    if (!self->linked_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
      self->forget(index);
    else
      self->look_up(index);
  }
  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseTap*>(userdata);
    if (eol == 0 && info && self->linked_) self->follow(*info);
  }
  static void on_monitor_read(pa_stream* s, std::size_t, void* userdata) {
    auto* m = static_cast<Monitor*>(userdata);
    const std::int64_t now = position(*m->loop, pa().rtclock_now(), kTapRate);
    drain_readable(s, [&](std::span<const std::byte> bytes) {
      // The newest audio read so far ends at the present.
      const std::int64_t first = now - static_cast<std::int64_t>(bytes.size() / 4);
      // Whole native floats, copied out in runs (the bytes need not be
      // aligned for float).
      float run[256];
      for (std::size_t at = 0; at + 4 <= bytes.size();) {
        std::size_t n = std::min<std::size_t>(256, (bytes.size() - at) / 4);
        std::memcpy(run, bytes.data() + at, n * 4);
        m->mix->arrive(m->index, std::span<const float>(run, n), first + static_cast<std::int64_t>(at / 4));
        at += n * 4;
      }
    });
  }
  // A monitor stream that failed (its sink input went away) is dropped by
  // the next removal event; until then it simply delivers nothing.

  std::shared_ptr<Loop> loop_;
  SystemDataFn data_;
  std::string sink_name_;
  SinkFacts sink_;
  bool running_ = false;
  bool linked_ = false;
  pa_usec_t relink_at_ = 0;
  std::function<void()> clock_ = [this] { tick(); };
  TapClock mix_;
  std::vector<pa_operation*> lookups_;
  std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

  void dispatch() override {
    for (int round = 0; round < kDispatchRounds; ++round) {
      if (pa().mainloop_prepare(loop_->ml, 0) < 0 || pa().mainloop_poll(loop_->ml) < 0) break;
      if (pa().mainloop_dispatch(loop_->ml) <= 0) break;
    }
    loop_->supervise();
    // A copy: a clock may stop its tap.
    auto clocks = loop_->after_dispatch;
    for (auto* clock : clocks) (*clock)();
  }

  std::optional<InputDevice> default_input_device() override {
    auto names = server_names(*loop_);
    if (!names || names->default_source.empty()) return std::nullopt;
    auto facts = source_facts(*loop_, names->default_source);
    if (!facts || facts->is_monitor) return std::nullopt;
    return InputDevice{names->default_source};
  }

  Result<StreamConfig> default_input_config(const InputDevice& device) override {
    auto facts = QOVA_TRY(source_facts(*loop_, device.name));
    auto format = delivered_format(facts.spec.format);
    if (!format)
      return base::fail(std::string("unknown sample format ") + pa().sample_format_to_string(facts.spec.format));
    return StreamConfig{*format, facts.spec.channels, facts.spec.rate};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const StreamConfig& config,
                                                          InputDataFn data, ErrorFn error) override {
    auto format = wire_format(config.format);
    if (!format)
      return base::fail("The audio server can't deliver " + std::string(short_name(config.format)) + " samples.");
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa().sample_spec_valid(&spec)) return base::fail("Invalid stream configuration.");
    auto stream = std::make_unique<PulseInput>(loop_, std::move(data), std::move(error));
    { QOVA_TRY(stream->connect(device, spec)); }
    return stream;
  }

  Result<std::optional<std::unique_ptr<SystemAudioStream>>> open_system_audio(SystemDataFn data) override {
    auto names = QOVA_TRY(server_names(*loop_));
    if (names.default_sink.empty()) return std::optional<std::unique_ptr<SystemAudioStream>>();
    auto facts = QOVA_TRY(sink_facts(*loop_, names.default_sink));
    if (!facts.found || facts.monitor.empty()) return std::optional<std::unique_ptr<SystemAudioStream>>();
    return std::optional<std::unique_ptr<SystemAudioStream>>(
        std::make_unique<PulseTap>(loop_, std::move(data), names.default_sink, std::move(facts)));
  }

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace

Result<std::unique_ptr<AudioHost>> connect_pulse(const PulseOptions& options) {
  // Without libpulse no server can be reached.
  if (!pulse::api()) return base::fail("Couldn't connect to the audio server: libpulse is not available");
  auto loop = std::make_shared<Loop>();
  loop->ml = pa().mainloop_new();
  if (!loop->ml) return base::fail("Couldn't start the audio connection.");
  loop->server = options.server;
  loop->client_name = options.client_name;
  if (!loop->connect()) {
    if (!loop->ctx) return base::fail("Couldn't start the audio connection.");
    return base::fail("Couldn't connect to the audio server: " + pa_error(loop->ctx));
  }
  {
    auto ready = [&] {
      auto s = pa().context_get_state(loop->ctx);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    };
    wait_for(*loop, kReadyWait, ready);
    if (pa().context_get_state(loop->ctx) != PA_CONTEXT_READY) {
      std::string why = PA_CONTEXT_IS_GOOD(pa().context_get_state(loop->ctx)) ? "Timeout" : pa_error(loop->ctx);
      return base::fail("Couldn't connect to the audio server: " + why);
    }
  }
  loop->epoch = pa().rtclock_now();
  return std::unique_ptr<AudioHost>(std::make_unique<PulseHost>(std::move(loop)));
}

}  // namespace qova::os::audio
