/*
 * Fans events out over one socket pair per window label: the page's side reads, and deliver()
 * writes JSON lines into the other. deliver() picks the listening streams, encodes the event once
 * and writes it to each; a retry handed to `when_writable_` sends what did not fit. `mu_` guards
 * the table, each stream's `mu` its descriptor and backlog, and the two are never held together.
 * The event lists are read without the stream's lock because they do not change once a stream is
 * in the table.
 */
#include "platform/shell/event_streams.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/base/json.h"

namespace qova::shell {

// Shared by the table, a delivery under way and a waiting retry; the last to let go closes the
// descriptor if end() has not.
struct EventStreams::Stream {
  std::vector<std::string> events;  // sorted
  std::mutex mu;
  int fd = -1;            // the writing end; -1 once ended
  std::string pending;    // what the socket had no room for yet
  bool watching = false;  // a retry is arranged
  ~Stream() { end(); }

  bool wants(std::string_view event) const { return std::binary_search(events.begin(), events.end(), event); }
  void end() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    pending.clear();
  }
  // Sends what is pending; false once the reader is gone.
  bool flush() {
    while (!pending.empty()) {
      // MSG_DONTWAIT keeps a slow page from blocking the emitting thread; MSG_NOSIGNAL makes a
      // vanished reader an error instead of a SIGPIPE.
      ssize_t n =
          base::retry_eintr([&] { return ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      pending.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }
};

EventStreams::EventStreams(WhenWritable when_writable) : when_writable_(std::move(when_writable)) {}

EventStreams::~EventStreams() = default;

base::Result<int> EventStreams::open(const std::string& label, std::vector<std::string> events) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return base::fail("The event stream could not be opened: " + base::errno_text(errno) + ".");
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  auto stream = std::make_shared<Stream>();
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  stream->events = std::move(events);
  stream->fd = fds[1];
  // The first line, empty, lets the reader's answer through at once.
  stream->pending = "\n";
  (void)stream->flush();
  std::shared_ptr<Stream> previous;
  {
    std::lock_guard lock(mu_);
    auto& slot = streams_[label];
    previous = std::exchange(slot, std::move(stream));
  }
  if (previous) {
    std::lock_guard lock(previous->mu);
    previous->end();
  }
  return fds[0];
}

void EventStreams::close(std::string_view label) {
  std::shared_ptr<Stream> gone;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(label);
    if (it == streams_.end()) return;
    gone = std::move(it->second);
    streams_.erase(it);
  }
  std::lock_guard lock(gone->mu);
  gone->end();
}

// Compares the stream itself, not its label: the window may have opened a newer one meanwhile, and
// that one has to stay.
void EventStreams::drop(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mu_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->second == stream) {
      streams_.erase(it);
      return;
    }
  }
}

std::size_t EventStreams::deliver(std::string_view label, std::string_view event,
                                  const nlohmann::ordered_json& payload) {
  std::vector<std::shared_ptr<Stream>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, stream] : streams_) {
      if ((label.empty() || name == label) && stream->wants(event)) targets.push_back(stream);
    }
  }
  if (targets.empty()) return 0;
  std::string line = "[";
  base::append_json(line, nlohmann::ordered_json(std::string(event)));
  line += ',';
  base::append_json(line, payload);
  line += "]\n";
  std::size_t took = 0;
  for (auto& stream : targets) {
    bool alive = true;
    int watch_fd = -1;
    {
      std::lock_guard lock(stream->mu);
      // Ended since it was picked, or by a failed retry, which leaves the stream in the table; it
      // does not count as having taken the event.
      if (stream->fd < 0) continue;
      const bool queued = !stream->pending.empty();
      stream->pending += line;
      // Behind lines still waiting, this one waits too, in order.
      if (!queued) alive = stream->flush();
      if (!alive) {
        stream->end();
      } else if (!stream->pending.empty() && !stream->watching) {
        // One retry at a time is enough: later lines join `pending`, and the same retry sends
        // them.
        stream->watching = true;
        watch_fd = stream->fd;
      }
    }
    if (!alive) {
      drop(stream);
      continue;
    }
    ++took;
    if (watch_fd >= 0 && when_writable_) {
      // Called without the stream's lock, which the retry takes itself. The captured pointer keeps
      // the stream alive after close(); the retry then finds fd -1 and answers false, which ends
      // the waiting.
      when_writable_(watch_fd, [stream] {
        std::lock_guard lock(stream->mu);
        if (stream->fd >= 0 && !stream->flush()) stream->end();
        stream->watching = stream->fd >= 0 && !stream->pending.empty();
        return stream->watching;
      });
    }
  }
  return took;
}

bool EventStreams::listening(std::string_view event) const {
  std::lock_guard lock(mu_);
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& kv) { return kv.second->wants(event); });
}

}  // namespace qova::shell
