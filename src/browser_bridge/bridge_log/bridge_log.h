#pragma once
// The bridge's status lines: both of its output streams feed one
// latest-value channel, and a forwarder sends the newest line to every
// window as "browser-bridge-log", at most once per 50 ms. Lines are never
// queued: a faster bridge overwrites, it is never slowed down. Each line
// keeps at most 16384 bytes; a longer one is cut and marked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/os/child.h"
#include "platform/rt/watch.h"

namespace qova_desktop_app_lib::bridge_log {

inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::size_t kLineCap = 16384;
inline constexpr std::string_view kTruncationSuffix = " \u2026 [bridge status line truncated]";
inline constexpr std::string_view kEvent = "browser-bridge-log";

using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
using Status = qova::rt::Watch<std::optional<std::string>>;

// A sender of the status channel. Copies share it; the channel closes when
// the last copy is gone, and the receiver ends once it has seen the last
// value.
class Sender {
 public:
  void send(std::string line) const { state_->watch.set(std::optional<std::string>(std::move(line))); }

 private:
  friend std::pair<Sender, Status::Receiver> make_channel();
  struct State {
    Status watch;
    ~State() { watch.close(); }
  };
  std::shared_ptr<State> state_;
};

std::pair<Sender, Status::Receiver> make_channel();

// One stream's line assembly: raw bytes up to the cap, the "truncated"
// mark, and the last finished line not yet published.
class StatusLines {
 public:
  // Feeds one read; finished lines replace `latest` in turn.
  void push(std::string_view chunk);
  // The end of the stream: an unfinished line is finished as it is.
  void end();
  // Turns raw line bytes into the published text: a final carriage return
  // dropped (complete lines that were not cut only), lossy UTF-8, the
  // suffix when cut.
  static std::string finish(std::string bytes, bool truncated, bool complete);
  std::optional<std::string> take_latest() { return std::exchange(latest_, std::nullopt); }

 private:
  qova::os::LineBuffer buffer_{kLineCap};
  std::optional<std::string> latest_;
};

// Reads `fd` (owned, closed at the end) until it ends, publishing the last
// line finished by each read. A read error ends it without publishing.
void read_status(int fd, Sender sender);
// Forwards the channel's newest line as the event until the channel closes.
void stream_status(const Emit& emit, Status::Receiver receiver);

// The bridge's plumbing: one reader per pipe and one forwarder, detached on
// the worker pool; they end by themselves when the pipes close.
void start(int stdout_fd, int stderr_fd, Emit emit);

}  // namespace qova_desktop_app_lib::bridge_log
