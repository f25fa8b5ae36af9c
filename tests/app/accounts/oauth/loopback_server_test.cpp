/*
 * Drives CallbackServer over real loopback sockets and checks the parsing, decoding, comparison
 * and listener helpers on their own. make_server binds a listener, notes its port and moves it
 * into the server; clients then connect to that port and next() returns one request per call.
 * Connections that have sent nothing stay with the server from one next() to the next, until they
 * pass the idle limit, make way under the open limit or the server is destroyed.
 */
#include "src/accounts/oauth/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_client.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::oauth {
namespace {

using namespace std::chrono_literals;
namespace rt = qova::rt;

// Works before the server has accepted anything, since the kernel completes the connection and
// buffers the bytes; tests use this to queue clients ahead of next(). A failed connect comes back
// as a negative descriptor.
int connect_and_send(std::uint16_t port, std::string_view bytes) {
  int fd = qova::testing::connect_loopback(port);
  if (fd >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error this check reports; otherwise
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  return fd;
}

// True once the server has closed its end: the client reads end-of-file.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a snapshot. False can mean "not yet", so a test that expects a
  // close repeats the call through wait_until.
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // An orderly end gives 0; waiting data gives 1 and a reset gives -1, and neither of those counts
  // as closed.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Ends the wait on a cancel or the deadline, as the callers do.
std::optional<qova::base::Error> wait_end(rt::WaitStatus status) {
  if (status == rt::WaitStatus::cancelled) return qova::base::Error("cancelled");
  if (status == rt::WaitStatus::timed_out) return qova::base::Error("timed out");
  return std::nullopt;
}

struct Server {
  std::uint16_t port = 0;
  std::unique_ptr<CallbackServer> server;
};

Server make_server(rt::Clock::duration idle_limit, std::size_t open_limit) {
  auto listener = LoopbackListener::bind();
  EXPECT_TRUE(listener);
  Server s;
  // The port is read before the listener is moved into the server; 0 stands for a port that could
  // not be read.
  s.port = listener->port().value_or(0);
  s.server = std::make_unique<CallbackServer>(std::move(*listener), idle_limit, open_limit);
  return s;
}

TEST(CallbackRequest, ParsesTheQueryOfTheFirstLineOnly) {
  struct Case {
    std::string request;
    CallbackParams params;
  };
  // The query runs from the first '?' to the next '?' or blank and is split at '&': "a=1&&b" gives
  // a=1, an empty name and b with an empty value. A repeated name keeps its last value, and no
  // query at all still yields one empty name. Nothing is decoded at this stage, so %41 stays as it
  // is.
  const std::vector<Case> cases = {
      {"GET /?code=abc&code=def HTTP/1.1\r\n", {{"code", "def"}}},
      {"GET /?code= HTTP/1.1\r\n", {{"code", ""}}},
      {"GET /cb?x?code=1 HTTP/1.1\r\n", {{"x", ""}}},
      {"GET /favicon.ico HTTP/1.1\r\n", {{"", ""}}},
      {"", {{"", ""}}},
      {"GET\r\n", {{"", ""}}},
      {"GET /?a=1&&b HTTP/1.1", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"GET /?k=v=w&%41=%41 HTTP/1.1\r\n", {{"k", "v=w"}, {"%41", "%41"}}},
      {"GET\t /?code=t\r\nGET /?code=second HTTP/1.1\r\n", {{"code", "t"}}},
      {"GET\xC2\xA0/?code=nbsp HTTP/1.1\r\n", {{"code", "nbsp"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_callback_request(c.request), c.params) << c.request;
}

TEST(CallbackRequest, DecodesValuesAndKeepsUndecodableOnesRaw) {
  // %2B becomes a plus, and a literal plus stays one instead of turning into a space.
  EXPECT_EQ(decode_callback_value("a%2Bb+c"), "a+b+c");
  // The single byte FF is not valid UTF-8, so the text comes back undecoded.
  EXPECT_EQ(decode_callback_value("%FF"), "%FF");
  EXPECT_EQ(decode_callback_value("%zz"), "%zz");
  // The two escapes form one character; the last '%' has no digits after it and is kept.
  EXPECT_EQ(decode_callback_value("%c3%a9%"), "\xC3\xA9%");
}

TEST(CallbackRequest, StateComparisonNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("", "a"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

TEST(LoopbackListener, BindsLoopbackCloseOnExecAndFormsTheRedirectUri) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener) << listener.error().message;
  auto port = listener->port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_EQ(loopback_redirect_uri(*port), "http://127.0.0.1:" + std::to_string(*port));
  // Without close-on-exec, a program started during the wait would inherit the socket and could
  // keep the port open after the listener is gone.
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(CallbackServer, SilentHalfSentAndResetConnectionsHoldUpNoRequest) {
  auto s = make_server(60s, kCallbackOpenLimit);
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(qova::testing::connect_loopback(s.port));
  for (int fd : silent) ASSERT_GE(fd, 0);
  // Reset by its peer before sending anything: that connection's loss, not
  // the round's.
  int reset = qova::testing::connect_loopback(s.port);
  ASSERT_GE(reset, 0);
  // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
  // end.
  linger hard{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(reset);
  int half = connect_and_send(s.port, "GET /?sta");
  int genuine = connect_and_send(s.port, "GET /?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  const auto started = rt::Clock::now();
  const rt::Deadline deadline = rt::deadline_after(300s);
  // The half-sent line is what its one read delivered: a request without a
  // code, served in order of arrival.
  auto first = s.server->next(rt::CancelToken::never(), deadline, wait_end);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->params, (CallbackParams{{"sta", ""}}));
  auto second = s.server->next(rt::CancelToken::never(), deadline, wait_end);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->params, (CallbackParams{{"code", "abc"}}));
  // Far below the 60s idle limit and the 300s deadline, so no silent connection was waited out.
  EXPECT_LT(rt::Clock::now() - started, 10s);
  // The silent ones are still waiting for their request.
  EXPECT_EQ(s.server->waiting(), silent.size());
  for (int fd : silent) EXPECT_FALSE(closed_by_server(fd));

  // Destroying the server closes the held connections and the listener: silent clients read
  // end-of-file and a new connect fails.
  s.server.reset();
  for (int fd : silent) EXPECT_TRUE(qova::testing::wait_until([&] { return closed_by_server(fd); }));
  EXPECT_EQ(qova::testing::connect_loopback(s.port), -1);
  for (int fd : {half, genuine}) ::close(fd);
  for (int fd : silent) ::close(fd);
}

TEST(CallbackServer, ClosesConnectionsSilentPastTheirLimitWhileTheWaitGoesOn) {
  auto s = make_server(300ms, kCallbackOpenLimit);
  // The idle close happens inside next(), so it runs on its own thread while this one plays the
  // clients.
  auto waited = std::async(std::launch::async,
                           [&] { return s.server->next(rt::CancelToken::never(), rt::deadline_after(60s), wait_end); });
  int idle = qova::testing::connect_loopback(s.port);
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(qova::testing::wait_until([&] { return closed_by_server(idle); }));
  // A zero wait just asks whether next() has returned; closing an idle connection must not end it.
  EXPECT_NE(waited.wait_for(0s), std::future_status::ready);
  // A connection made after it is served as usual.
  int genuine = connect_and_send(s.port, "GET /?code=late HTTP/1.1\r\n\r\n");
  auto request = waited.get();
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->params, (CallbackParams{{"code", "late"}}));
  ::close(idle);
  ::close(genuine);
}

TEST(CallbackServer, OverTheOpenLimitTheOldestSilentConnectionsAreClosed) {
  auto s = make_server(60s, 3);
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(qova::testing::connect_loopback(s.port));
  for (int fd : silent) ASSERT_GE(fd, 0);
  int genuine = connect_and_send(s.port, "GET /?code=kept HTTP/1.1\r\n\r\n");
  auto request = s.server->next(rt::CancelToken::never(), rt::deadline_after(60s), wait_end);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->params, (CallbackParams{{"code", "kept"}}));
  // Six accepted with room for three: the first three made way.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(qova::testing::wait_until([&] { return closed_by_server(silent[i]); })) << i;
  for (int i = 3; i < 5; ++i) EXPECT_FALSE(closed_by_server(silent[i])) << i;
  // Of the three kept, the served one no longer counts as waiting, which leaves silent[3] and
  // silent[4].
  EXPECT_EQ(s.server->waiting(), 2u);
  for (int fd : silent) ::close(fd);
  ::close(genuine);
}

TEST(CallbackServer, TheDeadlineAndTheCancelEndTheWaitWithConnectionsOpen) {
  auto s = make_server(60s, kCallbackOpenLimit);
  int idle = qova::testing::connect_loopback(s.port);
  ASSERT_GE(idle, 0);
  const auto started = rt::Clock::now();
  auto timed_out = s.server->next(rt::CancelToken::never(), rt::deadline_after(300ms), wait_end);
  ASSERT_FALSE(timed_out);
  // The text is wait_end's: next() passes it the wait's status and returns the error it makes of
  // it.
  EXPECT_EQ(timed_out.error().message, "timed out");
  EXPECT_LT(rt::Clock::now() - started, 5s);

  rt::CancelToken token;
  // Cancelled before next() starts, so this covers a cancel that is already there, not one that
  // arrives during the wait.
  token.cancel();
  auto cancelled = s.server->next(token, rt::deadline_after(60s), wait_end);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "cancelled");
  EXPECT_FALSE(closed_by_server(idle)) << "the connection belongs to the round, not to one wait";
  ::close(idle);
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
