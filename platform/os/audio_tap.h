#pragma once
// The system audio tap's clock: what the monitor streams deliver, placed
// on one timeline by when it arrived and summed into one mono stream.
//
// The tap counts samples at 16000 Hz from its start. Each stream's audio
// is laid on that count in order, without gaps: a delivery follows the one
// before it. A stream's first delivery ends where it arrived, and so does
// any delivery that would end after its arrival (more audio than time has
// passed) or more than `max_behind` before it (the stream paused or lost
// audio), so a stream's audio never sits later than its arrival by more
// than that bound, whatever the delivery delays.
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

class TapClock {
 public:
  struct Options {
    std::int64_t delay = 1280;      // samples (80 ms)
    std::int64_t max_behind = 960;  // samples (60 ms)
  };
  TapClock() : TapClock(Options{}) {}
  explicit TapClock(Options options) : options_(options) {}

  // Audio of stream `id` that arrived since the last take.
  void arrive(std::uint32_t id, std::span<const float> samples);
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
    std::int64_t next() const { return head + static_cast<std::int64_t>(samples.size()); }
  };
  void place(Stream& s, std::int64_t now);

  Options options_;
  std::int64_t emitted_ = 0;
  std::map<std::uint32_t, Stream> streams_;
};

}  // namespace qova::os::audio
