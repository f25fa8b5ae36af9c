#pragma once
// Placing audio on a recording's timeline: positions count samples (or
// frames) since the recording's start, and each delivery says where its
// first sample belongs (the audio host: where it arrived), so that the
// microphone and the system audio line up however each source started,
// paused or was read.
//
// A source that delivers on its own clock (the microphone) keeps every
// frame, in order (Placement): a delivery follows the one before it unless
// it belongs more than `tolerance` later (the source paused, dropped out,
// or started late), and then silence fills the gap; the first delivery goes where it
// belongs, after silence for the time before it. Audio that seems to run
// ahead (a source that hands over faster than real time) is never cut:
// it stays in order.
//
// The system audio tap (TapClock) sums the monitor streams on one count at
// 16000 Hz. Each stream's audio is laid on that count in order, without
// gaps, by the same rule, and never past the present (more audio than time
// has passed).
//
// take(now) hands out every sample due `delay` before `now` and not handed
// out before, with silence where no stream had audio by then. Audio that
// arrives late fills the silence it was waited for while that is not yet
// handed out; what lands before the handed-out count is dropped, so late
// audio never pushes the rest back.
//
// Not thread-safe: the tap's owner calls it, after each dispatch.
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace qova::os::audio {

class Placement {
 public:
  explicit Placement(std::int64_t tolerance) : tolerance_(tolerance) {}
  // The microphone's placement at `rate` frames a second: its bound is
  // kMicBoundMs, the monitors' own.
  static Placement microphone(unsigned rate) { return Placement(std::int64_t{rate} * kMicBoundMs / 1000); }
  // The bound holds at every instant, not on average: a drop-out longer
  // than it is filled with silence at once, never closed up until the sum
  // of several passes some larger tolerance. A steady source arrives
  // within a fragment of its place; one read later than the bound is led
  // by silence and then runs that much ahead, which the next gap takes up.
  static constexpr std::int64_t kMicBoundMs = 60;
  // A delivery of `n` frames whose first belongs at position `at`: how
  // many frames of silence go before it (see reopened() for a negative
  // answer).
  std::int64_t place(std::int64_t at, std::int64_t n);
  // While the source delivers nothing (it is gone): silence up to `at`,
  // once that is more than the tolerance ahead; how many frames.
  std::int64_t fill_to(std::int64_t at);
  // The source was opened again after it was gone, and the time between
  // filled (fill_to). Its first delivery then goes where it belongs, as a
  // first one does, never over the silence handed out meanwhile: from a
  // delivery that belongs more than the tolerance before next(), the
  // frames that belong there are dropped, and place() answers how many as
  // a negative count.
  void reopened() { reopened_ = true; }
  // Where the next frame goes.
  std::int64_t next() const { return next_; }

 private:
  std::int64_t tolerance_;
  bool reopened_ = false;
  bool placed_ = false;
  std::int64_t next_ = 0;
};

class TapClock {
 public:
  struct Options {
    std::int64_t delay = 1280;     // samples (80 ms)
    std::int64_t tolerance = 960;  // samples (60 ms)
  };
  TapClock() : TapClock(Options{}) {}
  explicit TapClock(Options options) : options_(options) {}

  // Audio of stream `id` that arrived since the last take, its first
  // sample belonging at position `at`.
  void arrive(std::uint32_t id, std::span<const float> samples, std::int64_t at);
  // A stream that has ended: what it had not handed out is dropped.
  void forget(std::uint32_t id);
  // The samples due at `now` (samples since the start) not handed out yet.
  std::vector<float> take(std::int64_t now);
  // How many samples were handed out so far.
  std::int64_t handed_out() const { return emitted_; }

 private:
  struct Stream {
    bool placed = false;
    std::int64_t head = 0;  // position of samples.front()
    std::deque<float> samples;
    std::vector<float> inbox;
    std::int64_t inbox_end = 0;  // where the inbox's audio belongs to end
    std::int64_t next() const { return head + static_cast<std::int64_t>(samples.size()); }
  };
  void place(Stream& s, std::int64_t now);

  Options options_;
  std::int64_t emitted_ = 0;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace qova::os::audio
