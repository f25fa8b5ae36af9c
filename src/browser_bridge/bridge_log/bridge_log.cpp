/*
 * Carries the bridge's output from its pipes to the event callback, keeping just the newest line.
 * One reader per pipe assembles lines and overwrites a shared value; a forwarder wakes on a change
 * and emits what is there by then. It ends once both readers have returned and their Sender copies
 * are gone.
 */
#include "src/browser_bridge/bridge_log/bridge_log.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/base/utf8.h"
#include "platform/rt/pool.h"

namespace qova_desktop_app_lib::bridge_log {

std::pair<Sender, Status::Receiver> make_channel() {
  Sender s;
  s.state_ = std::make_shared<Sender::State>();
  auto rx = s.state_->watch.subscribe();
  return {std::move(s), std::move(rx)};
}

std::string StatusLines::finish(std::string bytes, bool truncated, bool complete) {
  // "ready\r" becomes "ready"; in a cut line the last kept byte is not the line's end, so a
  // carriage return there stays.
  if (complete && !bytes.empty() && bytes.back() == '\r' && !truncated) bytes.pop_back();
  auto text = qova::base::to_valid_utf8(bytes);
  if (truncated) text += kTruncationSuffix;
  return text;
}

void StatusLines::push(std::string_view chunk) {
  // A chunk "a\nb\nc" on an empty buffer leaves "b" in latest_ and "c" in the buffer; "a" is never
  // published.
  buffer_.feed(chunk,
               [this](std::string_view line, bool truncated) { latest_ = finish(std::string(line), truncated, true); });
}

void StatusLines::end() {
  if (!buffer_.has_partial()) return;
  auto [bytes, truncated] = buffer_.take_partial();
  latest_ = finish(std::move(bytes), truncated, false);
}

void read_status(int fd, Sender sender) {
  StatusLines lines;
  for (;;) {
    auto chunk = qova::os::read_chunk(fd, kReadSize);
    if (!chunk) break;
    if (chunk->empty()) {
      lines.end();
      if (auto last = lines.take_latest()) sender.send(std::move(*last));
      break;
    }
    lines.push(*chunk);
    if (auto line = lines.take_latest()) sender.send(std::move(*line));
  }
  ::close(fd);
}

void stream_status(const Emit& emit, Status::Receiver receiver) {
  for (;;) {
    if (!receiver.changed()) return;  // closed, and the last value was seen
    // Sleeping before reading lets a burst settle: lines at 0, 10 and 30 ms give one event with
    // the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Marks what came in the meantime as seen: this round covers it.
    if (auto line = receiver.current()) emit(kEvent, nlohmann::ordered_json(*line));
  }
}

void start(int stdout_fd, int stderr_fd, Emit emit) {
  auto [sender, receiver] = make_channel();
  if (stdout_fd >= 0) qova::rt::spawn([fd = stdout_fd, sender] { read_status(fd, sender); });
  if (stderr_fd >= 0) qova::rt::spawn([fd = stderr_fd, sender] { read_status(fd, sender); });
  {
    // With neither pipe given, this closes the channel and the forwarder ends without an event.
    Sender dropped = std::move(sender);  // only the readers keep the channel open
  }
  qova::rt::spawn([emit = std::move(emit), rx = std::move(receiver)]() mutable { stream_status(emit, std::move(rx)); });
}

}  // namespace qova_desktop_app_lib::bridge_log
