#pragma once
// Who is recording from the microphone: the PulseAudio source outputs
// (record streams) of the sound server, with the process and application
// behind each, and the state of the default source.
//
// Each call opens its own connection to the server named by the usual
// PulseAudio environment (PULSE_SERVER, XDG_RUNTIME_DIR), asks, and closes
// it; a call takes a few milliseconds and gives up after `timeout`.
//
// Threading: any thread; calls share nothing.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace qova::os {

struct RecordStream {
  std::uint32_t index = 0;
  bool has_client = false;       // false for streams of server modules
  std::optional<pid_t> pid;      // application.process.id, when told
  std::string application_name;  // application.name, or ""
  std::string source_name;       // the source it reads
  bool corked = false;           // paused
  bool reads_monitor = false;    // the source is a sink's monitor
  bool level_meter = false;      // a peak-detect stream (volume meters)
};

// Every source output of the server.
base::Result<std::vector<RecordStream>> record_streams(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The streams that show another program using a microphone: from a
// client, not corked, on a real source (no monitor), not a level meter and
// not of the process `own_pid`.
std::vector<RecordStream> microphone_users(const std::vector<RecordStream>& streams, pid_t own_pid);

// Whether the default source is running (some stream reads it). None when
// the server has no default source.
base::Result<std::optional<bool>> default_source_running(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace qova::os
