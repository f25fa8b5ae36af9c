/*
 * Runs the loopback wait for a connect callback against real sockets and checks both what the
 * browser receives and what the caller gets back. Each test starts a wait on its own thread, sends
 * requests to its port and then collects the outcome from a future. Requests without the right
 * state get a 400 and those with nothing to report a 404, and the wait goes on. An id or an error
 * gets a page and ends it, as do a cancel and the time limit, which send no answer. When a wait
 * has ended, its port must refuse connections.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/oauth/page_response.h"
#include "peers/product_api_peer.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/connect_callback.h"
#include "src/accounts/oauth/loopback_server.h"
#include "support/loopback_client.h"

namespace qova_desktop_app_lib::oauth::test {
namespace {

using qova::peers::browser_request;
using qova::peers::loopback_exchange;
using namespace std::chrono_literals;

// Every wait in these tests expects this state. It holds only letters, digits, "-" and "_", so it
// can go into a query unescaped.
const std::string kState = "Zt3aO9lq0yG1bQ-xL_7sVw2nKc8pR4uHfE6mJdA5iTo";

const std::string kBadState =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\nInvalid OAuth state";
// Spelled out in full so that the answers are compared byte for byte: 24 + 19 + 19 + 2 = 64 bytes.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One wait on a fresh listener, run on its own thread.
struct Wait {
  std::uint16_t port = 0;
  // The future comes from std::async, so destroying it blocks until the wait has ended. A test
  // that returns early is therefore held up until a callback, a cancel or the limit.
  std::future<qova::base::Result<Callback>> result;
};

Wait start_wait(std::optional<CancelReceiver> cancel = std::nullopt, std::chrono::milliseconds limit = 10s,
                PageWording wording = PageWording::Tool) {
  auto listener = LoopbackListener::bind();
  EXPECT_TRUE(listener);
  Wait w;
  // The port must be read before the listener is moved into the thread below, which owns it from
  // then on.
  w.port = listener->port().value();
  w.result =
      std::async(std::launch::async, [l = std::move(*listener), c = std::move(cancel), limit, wording]() mutable {
        return wait_for_callback_page(std::move(l), kState, std::move(c), limit, wording);
      });
  return w;
}

std::string get(std::uint16_t port, const std::string& target) {
  auto answer = loopback_exchange(port, browser_request(target, port));
  EXPECT_TRUE(answer) << answer.error().message;
  // A failed exchange yields an empty string, which matches none of the expected answers, so the
  // caller's check fails too.
  return answer.value_or("");
}

// Tells whether the listener is gone by trying to connect. A connection that does succeed is
// closed at once.
bool port_refuses(std::uint16_t port) {
  int fd = qova::testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

TEST(ConnectCallback, RequestsWithoutTheRightStateGetTheExact400AndTheWaitGoesOn) {
  auto w = start_wait();
  const std::vector<std::string> targets = {
      "/?id=conn-1",                                                              // no state
      "/?state=&id=conn-1",                                                       // empty
      "/?state=" + kState.substr(1) + "&id=conn-1",                               // one character short
      "/?state=" + kState + "x&id=conn-1",                                        // one longer
      "/?state=" + std::string("A") + kState.substr(1) + "&error=access_denied",  // one byte changed, with error
      "/?STATE=" + kState + "&id=conn-1",                                         // keys are case-sensitive
  };
  // All the requests go to the same wait, so each 400 after the first also shows that the previous
  // one did not end it.
  for (const auto& t : targets) EXPECT_EQ(get(w.port, t), kBadState) << t;
  // A connection that sends nothing and closes: one empty read, the 400.
  auto empty = loopback_exchange(w.port, "", /*half_close=*/true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kBadState);
  EXPECT_EQ(kBadState.size(), 152u);

  // The state written with escapes that decode to it is the state.
  std::string escaped = kState;
  escaped.replace(0, 1, "%5A");  // "Z"
  auto page = get(w.port, "/?state=" + escaped + "&id=conn-1");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<Connected>(*r).id, "conn-1");
  // The wait owned the listener, so the port is already closed by the time the result can be read.
  EXPECT_TRUE(port_refuses(w.port));
}

TEST(ConnectCallback, RightStateWithoutIdOrErrorGetsThe404AndTheWaitGoesOn) {
  auto w = start_wait();
  // Empty id and error values count as missing, and type or nonce alone do not make an outcome.
  // The state is judged first, so the last target gets the 400 although an id follows.
  for (const std::string& t : {"/favicon.ico?state=" + kState, "/?state=" + kState + "&id=&error=",
                               "/?state=" + kState + "&type=crm&nonce=n", "/cb?x?state=" + kState + "&id=1"}) {
    std::string expected = t.starts_with("/cb?x?") ? kBadState : kNotFound;  // the query there is just "x"
    EXPECT_EQ(get(w.port, t), expected) << t;
  }
  EXPECT_EQ(get(w.port, "/?state=" + kState + "&id=c"),
            expected_page_response(CallbackPage::Success, "Connected", "The tool is ready to use in Qova."));
  EXPECT_TRUE(w.result.get());
}

TEST(ConnectCallback, QueryValuesBecomeTheOutcome) {
  struct Case {
    std::string request;  // the whole first line and headers
    // Compared as a whole, so the kind of outcome and its optional fields, whether absent or
    // present but empty, must all match.
    Callback expected;
  };
  const std::string s = "state=" + kState;
  auto line = [](const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  // The method and path do not matter, a non-empty error wins over an id, and the last of two ids
  // counts. An empty type stays an empty string, while an empty nonce or ref becomes absent. "+"
  // is not read as a space: "a%2Bb+c" gives "a+b+c".
  const Case cases[] = {
      {line("GET", "/?" + s + "&id=c1"), Connected{"c1", std::nullopt, std::nullopt}},
      {line("POST", "/any/path/at/all?" + s + "&id=c1"), Connected{"c1", std::nullopt, std::nullopt}},
      {line("GET", "/?" + s + "&error=&id=c1"), Connected{"c1", std::nullopt, std::nullopt}},
      {line("GET", "/?" + s + "&id=c1&type=&nonce="), Connected{"c1", std::string(""), std::nullopt}},
      {line("GET", "/?" + s + "&id=a%2Bb+c&type=cr%6D&nonce=n%2F1"), Connected{"a+b+c", "crm", "n/1"}},
      {line("GET", "/?" + s + "&id=one&id=two"), Connected{"two", std::nullopt, std::nullopt}},
      {line("GET", "/?" + s + "&error=access_denied&id=c1"), ProviderError{"access_denied", std::nullopt}},
      {line("GET", "/?" + s + "&error=access%5Fdenied&ref="), ProviderError{"access_denied", std::nullopt}},
      {line("GET", "/?" + s + "&error=%E9&ref=mcpx_0123456789ab"), ProviderError{"%E9", "mcpx_0123456789ab"}},
      {line("GET", "/?" + s + "&error=50%zz"), ProviderError{"50%zz", std::nullopt}},
      {line("GET", "/?" + s + "&error=a+b"), ProviderError{"a+b", std::nullopt}},
  };
  for (const auto& c : cases) {
    // A fresh wait is needed for each case, because every one of these requests ends the wait it
    // reaches.
    auto w = start_wait();
    auto answer = loopback_exchange(w.port, c.request);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << c.request;
    auto r = w.result.get();
    ASSERT_TRUE(r) << c.request << ": " << r.error().message;
    EXPECT_TRUE(*r == c.expected) << c.request;
  }
}

TEST(ConnectCallback, BothWordingsOfBothPagesAreByteExact) {
  struct Case {
    PageWording wording;
    std::string query;
    std::string expected;
  };
  // The error is percent-decoded first and HTML-escaped second: "%3Cb%3E" becomes "<b>" and
  // reaches the page as "&lt;b&gt;". A decoded "{{TITLE}}" stays literal text.
  const Case cases[] = {
      {PageWording::Tool, "&id=c1",
       expected_page_response(CallbackPage::Success, "Connected", "The tool is ready to use in Qova.")},
      {PageWording::Tool, "&error=%3Cb%3E%26%27%22",
       expected_page_response(CallbackPage::Failure, "Couldn't connect",
                              "Something went wrong while connecting the tool.", "&lt;b&gt;&amp;&#39;&quot;")},
      {PageWording::Finishing, "&id=p1&nonce=n",
       expected_page_response(CallbackPage::Success, "Finishing setup in Qova\u2026",
                              "You can close this tab and return to Qova.")},
      {PageWording::Finishing, "&error=access_denied%20%7B%7BTITLE%7D%7D",
       expected_page_response(CallbackPage::Failure, "Couldn't sign in", "Return to Qova to try again.",
                              "access_denied {{TITLE}}")},
  };
  for (const auto& c : cases) {
    auto w = start_wait(std::nullopt, 10s, c.wording);
    EXPECT_EQ(get(w.port, "/?state=" + kState + c.query), c.expected) << c.query;
    // A provider error is still a successful result that holds a ProviderError. The failed results
    // in these tests come from a cancel or the time limit.
    EXPECT_TRUE(w.result.get());
  }
  // The filled pages hold no placeholder of their own.
  for (auto page : {CallbackPage::Success, CallbackPage::Failure})
    for (auto wording : {PageWording::Tool, PageWording::Finishing})
      EXPECT_EQ(fill_callback_template(page, wording, "e").find("{{"), std::string::npos);
}

TEST(ConnectCallback, OnlyTheFirstReadIsLookedAt) {
  auto w = start_wait();
  // Headers well past 8,192 bytes after a good first line: still a connection.
  std::string big = "GET /?state=" + kState + "&id=c1 HTTP/1.1\r\nX-Pad: " + std::string(12000, 'a') + "\r\n\r\n";
  auto answer = loopback_exchange(w.port, big);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(w.result.get());

  // A first line longer than one read loses the state at its end.
  auto w2 = start_wait();
  // The state begins more than 9,000 bytes into the request, beyond the first 8,192, so the server
  // sees a target without one and answers 400.
  std::string long_target = "/?pad=" + std::string(9000, 'p') + "&state=" + kState + "&id=c1";
  EXPECT_EQ(get(w2.port, long_target), kBadState);
  EXPECT_EQ(get(w2.port, "/?state=" + kState + "&id=c2").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(std::get<Connected>(w2.result.get().value()).id, "c2");
}

TEST(ConnectCallback, CancelEndsTheWaitWithoutAnswerAndClosesThePort) {
  auto reg = connect_cancels().register_attempt(std::string("attempt-cancel-wait"));
  ASSERT_TRUE(reg);
  // Only the receiver moves into the wait. The slot stays in reg, because dropping it would remove
  // the entry that the cancel below must find.
  auto w = start_wait(std::move(reg->second));
  // A silent connection is held open; the cancel still ends the wait.
  int idle = qova::testing::connect_loopback(w.port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(50ms);  // the wait now holds the silent connection
  EXPECT_TRUE(connect_cancels().cancel("attempt-cancel-wait"));
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Connection cancelled.");
  char byte;
  // Zero means the peer closed the connection in order and sent no bytes first.
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // closed without an answer
  ::close(idle);
  EXPECT_TRUE(port_refuses(w.port));
  EXPECT_FALSE(connect_cancels().cancel("attempt-cancel-wait"));
}

TEST(ConnectCallback, TheLimitEndsTheWaitEvenWithASilentConnection) {
  auto w = start_wait(std::nullopt, 300ms);
  int idle = qova::testing::connect_loopback(w.port);
  ASSERT_GE(idle, 0);
  const auto started = std::chrono::steady_clock::now();
  auto r = w.result.get();
  ::close(idle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out waiting for the tool to connect.");
  // The bound lies well above the 300 ms limit but below the default of 10 s, so it also shows
  // that the limit passed in was the one used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(port_refuses(w.port));
}

TEST(ConnectCallback, SilentConnectionsDoNotDelayTheBrowsersReturn) {
  auto reg = connect_cancels().register_attempt(std::string("attempt-crowded"));
  ASSERT_TRUE(reg);
  // The long limit keeps a timeout from ending the wait, so only the browser's request can finish
  // it within the 10 s allowed below.
  auto w = start_wait(std::move(reg->second), 300s);
  std::vector<int> idle;
  // These connections are opened before the browser's, so a server that read them strictly one
  // after another would get stuck on the first.
  for (int i = 0; i < 4; ++i) idle.push_back(qova::testing::connect_loopback(w.port));
  for (int fd : idle) ASSERT_GE(fd, 0);
  const auto sent_at = std::chrono::steady_clock::now();
  const std::string page = get(w.port, "/?state=" + kState + "&id=crowd");
  const bool done = w.result.wait_for(10s) == std::future_status::ready;
  // Without this cancel the failed assertion would return and then block in the future's
  // destructor until the limit ran out.
  if (!done) connect_cancels().cancel("attempt-crowded");  // else it holds on for 300 s
  ASSERT_TRUE(done) << "the return waited behind the silent connections";
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 10s);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<Connected>(*r).id, "crowd");
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed with the round, unanswered
    ::close(fd);
  }
  EXPECT_TRUE(port_refuses(w.port));
}

TEST(ConnectCallback, StateDecodeAndSanitiser) {
  auto state = random_oauth_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size(), 43u);
  EXPECT_EQ(state->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Two draws must differ, which rules out a constant or a state that is cached between calls.
  EXPECT_NE(*state, random_oauth_state().value());

  const std::pair<const char*, const char*> decodes[] = {
      {"access%5Fdenied", "access_denied"},
      {"a+b", "a+b"},
      {"%E9", "%E9"},
      {"50%zz", "50%zz"},
      {"%c3%a9", "\u00e9"},
      {"%", "%"},
      {"", ""},
  };
  // Text that does not decode cleanly comes back unchanged. "%E9" is a lone byte and not valid
  // UTF-8, so it stays as written, while "%c3%a9" forms a complete character and is decoded.
  for (auto [raw, text] : decodes) EXPECT_EQ(decode(raw), text) << raw;

  const std::pair<std::string, std::string> sanitised[] = {
      {"Access Denied!! <b>", "Access Denied b"},
      {std::string(200, 'x'), std::string(80, 'x')},
      {"\u00e9\u00e8\u00ea\u00fc", ""},
      {"a-b.c:d_e 9", "a-b.c:d_e 9"},
      {std::string(100, '!') + "ok", "ok"},  // dropped characters do not count
      {"x\u00e9y\xff"
       "z",
       "xyz"},
  };
  // ASCII letters, digits, spaces and "-.:_" are kept, other bytes are dropped, and the result
  // stops at 80 characters. The cap applies to what is kept: after 100 dropped "!" the "ok" still
  // comes through.
  for (const auto& [in, out] : sanitised) EXPECT_EQ(sanitize_code(in), out) << in;
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth::test
