#pragma once
// The loopback HTTP server on which the browser rounds (sign-ins, tool
// connects, custom MCP server connects) receive the browser's return.
//
// The listener is bound to 127.0.0.1 on a port the system chooses; the
// redirect URI is "http://127.0.0.1:<port>" (no path, no trailing slash).
// Each connection gets one read of at most 8,192 bytes, one response and is
// closed; only the first line of what that one read delivered is looked at.
// The listener and every connection whose request has not come yet wait in
// one poll() together with the cancel signal and the deadline, so a
// connection that stays silent holds up neither the others nor the end of
// the round: each is given a few seconds for its request and only so many
// are kept open at once. Sockets are close-on-exec (a browser that the
// opener starts must not inherit the port) and writes never raise SIGPIPE.
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fd.h"
#include "platform/rt/cancel.h"
#include "platform/rt/fd_wait.h"
#include "platform/rt/wait.h"

namespace qova_desktop_app_lib::oauth {

inline constexpr std::size_t kCallbackReadBytes = 8192;
// How long one answer to the browser may take to leave; a loopback write of
// a page never comes near it unless the browser stops reading.
inline constexpr std::chrono::seconds kCallbackWriteLimit{5};
// How long an accepted connection may stay silent before it is closed: a
// browser sends its request as soon as it has connected.
inline constexpr std::chrono::seconds kCallbackIdleLimit{5};
// How many connections may wait for their request at once; one more closes
// the oldest.
inline constexpr std::size_t kCallbackOpenLimit = 32;

// A listening socket on 127.0.0.1; closed when destroyed.
class LoopbackListener {
 public:
  // Fails with "Couldn't start local listener: {}" (the system's text).
  static qova::base::Result<LoopbackListener> bind();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // Fails with "Couldn't read local port: {}".
  qova::base::Result<std::uint16_t> port() const;
  int fd() const { return fd_; }
  void close();

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "http://127.0.0.1:<port>".
std::string loopback_redirect_uri(std::uint16_t port);

// The parameters of one callback request: keys as sent, values still
// percent-encoded. A later key replaces an earlier one.
using CallbackParams = std::map<std::string, std::string, std::less<>>;

// Parses the bytes one read delivered: lossy UTF-8, the first line, its
// second whitespace-separated field (the target; "/" when missing), the
// query after its first "?" up to the next "?", split at every "&" (empty
// pieces included) into key and value at the first "=".
CallbackParams parse_callback_request(std::string_view bytes);

// "%XX" (either case) becomes that byte, everything else ("+" included)
// stays. When the result is not UTF-8 the raw value is returned.
std::string decode_callback_value(std::string_view raw);

// Equal length and bytes, compared in time independent of where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// Writes all of `bytes` to a connection (MSG_NOSIGNAL), waiting for room
// until `deadline`; stops silently at a failed or empty write.
void send_all(int fd, std::string_view bytes, qova::rt::Deadline deadline);

// One request of a callback round: its connection (closed with it) and its
// parameters.
struct CallbackRequest {
  qova::base::UniqueFd connection;
  CallbackParams params;
};
// What ends a round's wait: the error for a cancelled or timed-out wait,
// none to go on.
using WaitEnd = std::function<std::optional<qova::base::Error>(qova::rt::WaitStatus)>;

// The connections of one callback round, served together in order of
// arrival. Owns the listener: destroying the server closes it and every
// connection still waiting, so later connections to the port are refused.
// A connection that sends nothing within `idle_limit` of its accept, or the
// oldest one when `open_limit` are already waiting, is closed without an
// answer; so is one the peer resets before its request.
class CallbackServer {
 public:
  explicit CallbackServer(LoopbackListener listener, qova::rt::Clock::duration idle_limit = kCallbackIdleLimit,
                          std::size_t open_limit = kCallbackOpenLimit);

  // The next request whose bytes have come (one read is the whole request).
  // Fails with `ended`'s error, or with "Loopback accept error: ..." /
  // "Loopback read error: ...". A cancel or the deadline ends the wait even
  // while connections are open; a request read in the wake-up that finds the
  // deadline passed still counts.
  qova::base::Result<CallbackRequest> next(const qova::rt::CancelToken& token, qova::rt::Deadline deadline,
                                           const WaitEnd& ended);

  // Connections accepted and still waiting for their request.
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    qova::base::UniqueFd connection;
    qova::rt::Deadline read_by;
  };
  // Reads the connections poll() found ready, oldest first, until one gives
  // a request: that request, or none.
  qova::base::Result<std::optional<CallbackRequest>> read_ready(const std::vector<pollfd>& fds);
  qova::base::Result<void> accept_one();
  void close_overdue();

  LoopbackListener listener_;
  qova::rt::Clock::duration idle_limit_;
  std::size_t open_limit_;
  std::deque<Waiting> waiting_;  // in order of accept
};

}  // namespace qova_desktop_app_lib::oauth
