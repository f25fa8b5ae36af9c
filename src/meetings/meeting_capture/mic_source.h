#pragma once
// The microphone of a recording: the default input device in its default
// configuration, whatever it delivers turned into mono samples at 16000 Hz
// in a CaptureBuffer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/os/audio.h"

namespace qova_desktop_app_lib::meeting_capture {

namespace audio = qova::os::audio;

inline constexpr double kOutputRate = 16000.0;

// Raw samples to single precision.
inline float to_f32(std::int8_t x) { return static_cast<float>(x) * 0x1p-7f; }
inline float to_f32(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * 0x1p-7f; }
inline float to_f32(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
inline float to_f32(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f; }
inline float to_f32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
inline float to_f32(float x) { return x; }
inline float to_f32(double x) { return static_cast<float>(x); }

// Mono mix and linear resampling to 16000 Hz of one stream. The state is
// kept across deliveries, so how the input is split does not change the
// output.
class MonoResampler {
 public:
  MonoResampler(unsigned channels, unsigned sample_rate)
      : channels_(channels == 0 ? 1 : channels), step_(static_cast<double>(sample_rate) / kOutputRate) {}

  // Interleaved samples; a trailing short frame still counts, divided by
  // the full channel count.
  template <class T>
  void push(std::span<const T> samples, std::deque<float>& out) {
    // Outputs are gathered in runs and appended to the buffer a run at a
    // time.
    constexpr std::size_t kRun = 256;
    float run[kRun];
    std::size_t n = 0;
    for (std::size_t i = 0; i < samples.size(); i += channels_) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels_ && i + c < samples.size(); ++c) sum += to_f32(samples[i + c]);
      const float mono = sum / static_cast<float>(channels_);
      const auto index = static_cast<double>(frame_index_);
      while (position_ <= index) {
        if (n == kRun) {
          out.insert(out.end(), run, run + n);
          n = 0;
        }
        auto f = static_cast<float>(position_ - (index - 1.0));
        run[n++] = previous_ + f * (mono - previous_);
        position_ += step_;
      }
      previous_ = mono;
      ++frame_index_;
    }
    out.insert(out.end(), run, run + n);
  }

  std::size_t channels() const { return channels_; }

 private:
  std::size_t channels_;
  double position_ = 0.0;
  std::uint64_t frame_index_ = 0;
  double step_;
  float previous_ = 0.0f;
};

// Reads whole samples of type T from native-order bytes into the buffer
// through the resampler; a poisoned buffer drops the delivery and leaves
// the resampler as it was.
template <class T>
void deliver(std::span<const std::byte> bytes, MonoResampler& resampler, audio::CaptureBuffer& buffer) {
  auto guard = buffer.samples.lock();
  if (!guard) return;
  std::size_t n = bytes.size() / sizeof(T);
  // Copied out in runs of whole frames (the bytes need not be aligned for
  // T), so a delivery allocates nothing but the buffer's own growth.
  constexpr std::size_t kRun = 512;
  T run[kRun];
  std::size_t frame = resampler.channels();
  std::size_t step = frame <= kRun ? kRun / frame * frame : 0;
  if (step == 0) return;  // more channels than any device has
  for (std::size_t at = 0; at < n; at += step) {
    std::size_t k = std::min(step, n - at);
    std::memcpy(run, bytes.data() + at * sizeof(T), k * sizeof(T));
    resampler.push(std::span<const T>(run, k), **guard);
  }
}

struct OpenedMic {
  std::unique_ptr<audio::InputStream> stream;
  std::shared_ptr<audio::CaptureBuffer> buffer;
};

// Built, not started: "unsupported sample format: {}" for formats the
// recording cannot use, or the host's own error.
qova::base::Result<std::unique_ptr<audio::InputStream>> build_source(audio::AudioHost& host,
                                                                     const audio::InputDevice& device,
                                                                     const audio::StreamConfig& config,
                                                                     std::shared_ptr<audio::CaptureBuffer> buffer,
                                                                     const std::string& name);

// Opens and starts the device; prints its failures and answers none.
std::optional<OpenedMic> open_source(audio::AudioHost& host, const std::optional<audio::InputDevice>& device,
                                     const std::string& name);

}  // namespace qova_desktop_app_lib::meeting_capture
