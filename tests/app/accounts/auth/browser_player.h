#pragma once
// The browser of the browser sign-in tests: an opener that records every
// URL and plays the user's browser on a thread of its own, and a raw
// HTTP/1.1 client for the loopback server (which answers byte-exactly and
// reads once, so a real HTTP library would hide what is tested).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/url.h"
#include "support/loopback_client.h"

namespace qova_desktop_app_lib::auth::auth_test {

using qova::testing::connect_loopback;

// Everything the server sends until it closes (at most 5 s).
inline std::string read_until_closed(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends `request` in one write, ends the sending side and returns the
// whole answer; "" when the port refuses the connection.
inline std::string loopback_exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

inline std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// The port of an "http://127.0.0.1:<port>" URL (the redirect URI).
inline std::uint16_t port_of(std::string_view url) {
  auto parsed = qova::net::parse_url(url);
  return parsed && parsed->port ? *parsed->port : 0;
}

// The decoded value of a query parameter of an absolute URL.
inline std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  auto parsed = qova::net::parse_url(url);
  if (!parsed || !parsed->query) return std::nullopt;
  for (auto& [k, v] : qova::net::parse_form(*parsed->query))
    if (k == key) return v;
  return std::nullopt;
}

// The opener hook of the tests: records the URL, then runs `browse` with it
// on a new thread (joined by the destructor).
class RecordingOpener {
 public:
  std::function<void(const std::string& url)> browse;
  std::optional<std::string> refuse;  // fail every open with this text

  ~RecordingOpener() { join(); }

  qova::base::Result<void> open(std::string_view url) {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    if (refuse) return qova::base::fail(*refuse);
    if (browse) threads_.emplace_back([b = browse, u = std::string(url)] { b(u); });
    return {};
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
};

}  // namespace qova_desktop_app_lib::auth::auth_test
