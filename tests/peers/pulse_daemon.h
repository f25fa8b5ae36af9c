#pragma once
// A private PulseAudio daemon for one test: its own runtime folder and
// socket, the modules the test asks for, stopped by its pid. Also plays
// tones into it from a child process (a descendant of the test) or from a
// process that is not a descendant.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qova_test {

// The power of the `hz` component of `samples` (Goertzel), normalised by
// the sample count; a full-scale sine gives about 0.25.
double tone_power(const std::vector<float>& samples, double hz, double rate = 16000.0);

class PulseDaemon {
 public:
  // Starts `pulseaudio -n` with the native socket and `modules` (each one
  // "-L" argument, e.g. "module-null-sink sink_name=spk"); null when it did
  // not accept clients within 20 s.
  static std::unique_ptr<PulseDaemon> start(const std::vector<std::string>& modules);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  const std::string& server() const { return server_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Runs pactl against this daemon; true on exit status 0.
  bool pactl(const std::vector<std::string>& args) const;

  // Kills the daemon with SIGKILL, as a crash would, and waits for it.
  void kill();
  // Starts it again after kill(), with the same socket and modules; false
  // when it does not accept clients within 20 s.
  bool restart();

  // Plays a mono s16le 16 kHz sine of `hz` (60 s) into `sink` with pacat.
  // A child of the test process, or (`detached`) a process whose parent
  // has already exited, so it is no descendant of the test. Stopped with
  // the daemon.
  bool play_tone(double hz, const std::string& sink, bool detached);

 private:
  PulseDaemon() = default;
  bool launch();
  pid_t pid_ = -1;
  std::vector<std::string> args_;
  std::filesystem::path dir_;
  std::string server_;
  std::vector<pid_t> players_;   // our children
  std::vector<pid_t> detached_;  // not our children
};

}  // namespace qova_test
