/*
 * Opens one input device as a running stream whose samples end up in a shared CaptureBuffer.
 * open_source asks the host for the device's default configuration, build_source picks the sample
 * type that matches its format, and build_stream ties the host's data callback to deliver, which
 * resamples into the buffer. A failure on this path is printed with the source's name and answered
 * with none, so the caller can go on with its other source.
 */
#include "src/meetings/meeting_capture/mic_source.h"

#include "platform/base/log.h"
#include "src/meetings/meeting_capture/console.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

template <class T>
qova::base::Result<std::unique_ptr<audio::InputStream>> build_stream(audio::AudioHost& host,
                                                                     const audio::InputDevice& device,
                                                                     const audio::StreamConfig& config,
                                                                     std::shared_ptr<audio::CaptureBuffer> buffer,
                                                                     const std::string& name) {
  // One resampler per stream, held by the callback, because its position must carry over between
  // deliveries. At 48000 Hz the step is 48000 / 16000 = 3, so frames 0, 3 and 6 each give one
  // output sample.
  auto resampler = std::make_shared<MonoResampler>(config.channels, config.sample_rate);
  auto data = [resampler, buffer](std::span<const std::byte> bytes) { deliver<T>(bytes, *resampler, *buffer); };
  // The recording goes on without this source; the file log keeps the
  // reason for later.
  auto error = [name](const std::string& e) {
    print_line(name + " stream error: " + e);
    qova::log::warn(kLogTarget, "{} stream error: {}", name, e);
  };
  return host.build_input_stream(device, config, std::move(data), std::move(error));
}

}  // namespace

qova::base::Result<std::unique_ptr<audio::InputStream>> build_source(audio::AudioHost& host,
                                                                     const audio::InputDevice& device,
                                                                     const audio::StreamConfig& config,
                                                                     std::shared_ptr<audio::CaptureBuffer> buffer,
                                                                     const std::string& name) {
  using F = audio::SampleFormat;
  // The format is known only at run time, while deliver needs its type when compiled, to size and
  // convert samples. A new case also needs a to_f32 overload.
  switch (config.format) {
    case F::I8: return build_stream<std::int8_t>(host, device, config, std::move(buffer), name);
    case F::U8: return build_stream<std::uint8_t>(host, device, config, std::move(buffer), name);
    case F::I16: return build_stream<std::int16_t>(host, device, config, std::move(buffer), name);
    case F::U16: return build_stream<std::uint16_t>(host, device, config, std::move(buffer), name);
    case F::I32: return build_stream<std::int32_t>(host, device, config, std::move(buffer), name);
    case F::F32: return build_stream<float>(host, device, config, std::move(buffer), name);
    case F::F64: return build_stream<double>(host, device, config, std::move(buffer), name);
    default: break;
  }
  return qova::base::fail("unsupported sample format: " + std::string(audio::short_name(config.format)));
}

std::optional<OpenedMic> open_source(audio::AudioHost& host, const std::optional<audio::InputDevice>& device,
                                     const std::string& name) {
  if (!device) return std::nullopt;
  auto config = host.default_input_config(*device);
  if (!config) {
    print_line(name + ": no default config: " + config.error().message);
    return std::nullopt;
  }
  // Shared by the stream's callback, which fills it, and the returned OpenedMic, through which the
  // recording drains it; hence a copy is passed on, not a move.
  auto buffer = std::make_shared<audio::CaptureBuffer>();
  auto stream = build_source(host, *device, *config, buffer, name);
  if (!stream) {
    print_line(name + ": build failed: " + stream.error().message);
    return std::nullopt;
  }
  if (auto played = (*stream)->play(); !played) {
    print_line(name + ": play failed: " + played.error().message);
    return std::nullopt;  // the stream is released here
  }
  return OpenedMic{std::move(*stream), std::move(buffer)};
}

}  // namespace qova_desktop_app_lib::meeting_capture
