#include "src/accounts/oauth/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_transient(int err) { return base::retryable(err) || err == ECONNABORTED; }

}  // namespace

// ---- listener

base::Result<LoopbackListener> LoopbackListener::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(fmt::format("Couldn't start local listener: {}", os_error(errno)));
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0)
    return base::fail(fmt::format("Couldn't start local listener: {}", os_error(errno)));
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<std::uint16_t> LoopbackListener::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0) return base::fail(fmt::format("Couldn't read local port: {}", os_error(EBADF)));
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::fail(fmt::format("Couldn't read local port: {}", os_error(errno)));
  return ntohs(addr.sin_port);
}

std::string loopback_redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// ---- parsing

CallbackParams parse_callback_request(std::string_view bytes) {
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
  if (!base::is_valid_utf8(decoded)) return std::string(raw);
  return decoded;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// ---- writing

void send_all(int fd, std::string_view bytes, rt::Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = base::retry_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (rt::wait_writable(fd, rt::CancelToken::never(), deadline) != rt::WaitStatus::ready) return;
      continue;
    }
    return;  // a failed or empty write ends the writing
  }
}

// ---- the wait

base::Result<CallbackRequest> next_callback_request(const LoopbackListener& listener, const rt::CancelToken& token,
                                                    rt::Deadline deadline, const WaitEnd& ended) {
  while (true) {
    if (auto e = ended(rt::wait_readable(listener.fd(), token, deadline))) return std::unexpected(*e);
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (is_transient(errno)) continue;
      return base::fail(fmt::format("Loopback accept error: {}", os_error(errno)));
    }
    base::UniqueFd conn(fd);
    char buffer[kCallbackReadBytes] = {};
    ssize_t got;
    while (true) {
      if (auto e = ended(rt::wait_readable(fd, token, deadline))) return std::unexpected(*e);
      got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got >= 0) break;
      if (base::retryable(errno)) continue;
      return base::fail(fmt::format("Loopback read error: {}", os_error(errno)));
    }
    return CallbackRequest{std::move(conn),
                           parse_callback_request(std::string_view(buffer, static_cast<std::size_t>(got)))};
  }
}

}  // namespace qova_desktop_app_lib::oauth
