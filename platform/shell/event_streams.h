#pragma once
// Events to the pages through one stream per window. A page's bridge opens
// its window's stream once it has listeners, naming the events it listens
// to, and reads newline-separated JSON lines ["event", payload] from it
// (an empty line first, so that the stream's answer reaches the page at
// once). An event costs one encoding and one write per window that listens
// to it, made on the emitting thread, and nothing when no window listens;
// the page's web process reads the stream itself (through the app's
// web-process extension), or WebKit reads it as the answer of a request.
//
// A write that does not fit (a page that has not read for a while) keeps
// its rest, and the lines after it, in order until the stream has room:
// `when_writable(fd, retry)` arranges for retry() to run when `fd` is
// writable, again for as long as it answers true.
//
// Thread-safe: open and close come from the backend's main thread, deliver
// from any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace qova::shell {

class EventStreams {
 public:
  using Retry = std::function<bool()>;
  using WhenWritable = std::function<void(int fd, Retry retry)>;

  explicit EventStreams(WhenWritable when_writable);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // A new stream for the page of window `label` that listens to `events`,
  // in place of the window's previous one, whose reader then sees its end.
  // Answers the descriptor the reader takes (the caller owns it).
  base::Result<int> open(const std::string& label, std::vector<std::string> events);
  // Ends the window's stream (its page is gone or loads another).
  void close(std::string_view label);

  // Writes the event to the stream of every window (of `label` alone when
  // it is not empty) that listens to it; answers how many took it. Throws
  // what encoding the payload throws.
  std::size_t deliver(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload);
  // Whether some window listens to `event`.
  bool listening(std::string_view event) const;

 private:
  struct Stream;
  void drop(const std::shared_ptr<Stream>& stream);

  WhenWritable when_writable_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams_;
};

}  // namespace qova::shell
