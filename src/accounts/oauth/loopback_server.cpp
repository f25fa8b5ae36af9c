/*
 * Runs one browser round over non-blocking sockets: bind() opens the listener, CallbackServer
 * takes it over, and next() loops over poll, read, close overdue and accept until a request or an
 * error comes out. The request carries its connection, so the caller answers on it, for example
 * with send_all(), and closes it by dropping it. The deque of waiting connections is the shared
 * state, and its order of accept is what both the poll array and the idle limit rely on.
 */
#include "src/accounts/oauth/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/utf8.h"
#include "platform/base/white_space.h"
#include "platform/net/url.h"
#include "platform/rt/fd_wait.h"

namespace qova_desktop_app_lib::oauth {

namespace base = qova::base;
namespace rt = qova::rt;

namespace {

// ECONNABORTED means the peer left before its connection was accepted, which says nothing about
// the listener.
bool is_transient(int err) { return base::retryable(err) || err == ECONNABORTED; }

}  // namespace

// ---- listener

base::Result<LoopbackListener> LoopbackListener::bind() {
  // Non-blocking, because a connection that poll() announced may be gone by the time of the
  // accept, which would then hang the round.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(fmt::format("Couldn't start local listener: {}", qova::base::os_error_text(errno)));
  // Owned from here on, so the failure return below closes the socket.
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return base::fail(fmt::format("Couldn't start local listener: {}", qova::base::os_error_text(errno)));
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    // The old socket is closed first or it would leak; the self-check keeps an object from closing
    // the one it is about to keep.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  // fd_ becomes -1 before the close, so a second close() or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// The socket was bound to port 0, so the number exists only in the kernel; it comes back in
// network byte order.
base::Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0) return base::fail(fmt::format("Couldn't read local port: {}", qova::base::os_error_text(EBADF)));
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::fail(fmt::format("Couldn't read local port: {}", qova::base::os_error_text(errno)));
  return ntohs(addr.sin_port);
}

std::string loopback_redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// ---- parsing

CallbackParams parse_callback_request(std::string_view bytes) {
  // The views below point into this copy, so it must outlive the loop that turns them into owned
  // strings.
  const std::string text = base::to_valid_utf8(bytes);
  std::string_view line(text);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto fields = base::split_unicode_white_space(line);
  std::string_view target = fields.size() >= 2 ? fields[1] : std::string_view("/");

  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    if (auto next = query.find('?'); next != std::string_view::npos) query = query.substr(0, next);
  }

  CallbackParams params;
  std::size_t start = 0;
  // "state=a&&id=7=8" gives state "a", an empty key with an empty value, and id "7=8". A trailing
  // "&" leaves start at the query's size, which substr() still accepts, and adds one more empty
  // piece. An empty query also yields the empty key.
  while (true) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    params.insert_or_assign(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::string decode_callback_value(std::string_view raw) {
  std::string decoded = qova::net::percent_decode(raw);
  // "%FF" decodes to a lone byte that is not UTF-8, so the three characters "%FF" come back.
  if (!base::is_valid_utf8(decoded)) return std::string(raw);
  return decoded;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences pile up with no early exit: "a" against "b" leaves 0x61 ^ 0x62 = 3. volatile keeps
  // the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// ---- writing

void send_all(int fd, std::string_view bytes, rt::Deadline deadline) {
  while (!bytes.empty()) {
    // A send may take only part: 60 of 100 bytes leaves 40 for the next turn.
    ssize_t n = base::retry_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full send buffer is waited out with a token that never cancels, so only the deadline
      // cuts an answer short.
      if (rt::wait_writable(fd, rt::CancelToken::never(), deadline) != rt::WaitStatus::ready) return;
      continue;
    }
    return;  // a failed or empty write ends the writing
  }
}

// ---- the wait

CallbackServer::CallbackServer(LoopbackListener listener, rt::Clock::duration idle_limit, std::size_t open_limit)
    : listener_(std::move(listener)), idle_limit_(idle_limit), open_limit_(open_limit < 1 ? 1 : open_limit) {}

base::Result<CallbackRequest> CallbackServer::next(const rt::CancelToken& token, rt::Deadline deadline,
                                                   const WaitEnd& ended) {
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    // Index i here must stay the index in waiting_, with the listener last; read_ready() and the
    // accept check below depend on it.
    for (const auto& w : waiting_) fds.push_back({w.connection.get(), POLLIN, 0});
    fds.push_back({listener_.fd(), POLLIN, 0});
    // Accepted in order, so the first to wait is the first whose time is up.
    const rt::Deadline wake = waiting_.empty() ? deadline : std::min(deadline, waiting_.front().read_by);
    const rt::WaitStatus status = rt::wait_any(fds, token, wake);
    // The idle limit of the oldest connection came first, not the round's end: with 5 s idle and
    // 300 s in all, a silent connection is dropped at 5 s and polling resumes.
    if (status == rt::WaitStatus::timed_out && !rt::expired(deadline)) {
      close_overdue();
      continue;
    }
    // Asked before any read, so an error for a cancelled wait leaves even a ready request unread.
    if (auto e = ended(status)) return std::unexpected(*e);

    auto request = QOVA_TRY(read_ready(fds));
    if (request) return std::move(*request);
    if (rt::expired(deadline)) {
      // A stream of connections keeps poll() ready: the deadline still ends
      // the wait once this wake-up brought no request.
      if (auto e = ended(rt::WaitStatus::timed_out)) return std::unexpected(*e);
    }
    // Only after the reads: dropping entries earlier would shift waiting_ against fds, and would
    // close a connection whose request has just come.
    close_overdue();
    // One accept per turn is enough, since further pending connections make the next poll() return
    // at once.
    if (fds.back().revents != 0) QOVA_TRY(accept_one());
  }
}

base::Result<std::optional<CallbackRequest>> CallbackServer::read_ready(const std::vector<pollfd>& fds) {
  std::optional<CallbackRequest> request;
  for (std::size_t i = 0; i < waiting_.size() && !request; ++i) {
    if (fds[i].revents == 0) continue;
    base::UniqueFd& conn = waiting_[i].connection;
    char buffer[kCallbackReadBytes] = {};
    const ssize_t got = ::recv(conn.get(), buffer, sizeof buffer, 0);
    // Zero bytes, from a peer that closed without sending, also count as a request, one whose only
    // key is empty.
    if (got >= 0) {
      request = CallbackRequest{std::move(conn),
                                parse_callback_request(std::string_view(buffer, static_cast<std::size_t>(got)))};
    } else if (errno == ECONNRESET || errno == ETIMEDOUT) {
      conn.reset();  // the peer gave up on this connection; the others go on
    } else if (!base::retryable(errno)) {
      return base::fail(fmt::format("Loopback read error: {}", qova::base::os_error_text(errno)));
    }
  }
  // Drops the slots emptied above, by the move into the request or by the reset; a connection with
  // a retryable error keeps its place.
  std::erase_if(waiting_, [](const Waiting& w) { return !w.connection; });
  return request;
}

base::Result<void> CallbackServer::accept_one() {
  const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (is_transient(errno)) return {};
    return base::fail(fmt::format("Loopback accept error: {}", qova::base::os_error_text(errno)));
  }
  // With a limit of 32 and 32 waiting, the oldest closes and the newcomer makes 32 again.
  if (waiting_.size() >= open_limit_) waiting_.pop_front();
  waiting_.push_back({base::UniqueFd(fd), rt::deadline_after(idle_limit_)});
  return {};
}

void CallbackServer::close_overdue() {
  while (!waiting_.empty() && rt::expired(waiting_.front().read_by)) waiting_.pop_front();
}

}  // namespace qova_desktop_app_lib::oauth
