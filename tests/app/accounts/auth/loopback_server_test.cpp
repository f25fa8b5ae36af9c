/*
 * Checks the local listener that receives the browser's redirect at the end of a sign-in. Each
 * test starts one wait on its own thread, plays the browser from the test thread over real
 * loopback sockets, and then takes the wait's result from a future. A wait ends with a code, an
 * error, a cancel or its time limit; requests that don't qualify are answered not found and leave
 * it running. Several tests also check that the port refuses connections afterwards.
 */
#include "src/accounts/auth/loopback_server.h"

#include <future>

#include <gtest/gtest.h>

#include "app/accounts/auth/browser_player.h"
#include "src/accounts/oauth/callback_pages.h"

namespace qova_desktop_app_lib::auth {
namespace {

using namespace std::chrono_literals;
using auth_test::connect_loopback;
using auth_test::get_request;
using auth_test::loopback_exchange;

// One wait on its own thread.
struct Wait {
  std::uint16_t port = 0;
  // Comes from std::async, so destroying it blocks until the wait has ended, and its value can be
  // taken only once.
  std::future<qova::base::Result<std::string>> result;
};

// Binds before the thread starts, so a test can connect as soon as this returns, even if the wait
// hasn't begun to accept yet.
Wait start_wait(std::chrono::milliseconds limit, std::optional<std::string> state = std::nullopt,
                std::optional<oauth::CancelReceiver> cancel = std::nullopt) {
  auto listener = LoopbackListener::bind();
  EXPECT_TRUE(listener);
  Wait w;
  // Has to be read before the listener is moved into the lambda below.
  w.port = *listener->port();
  w.result = std::async(std::launch::async,
                        [l = std::move(*listener), c = std::move(cancel), limit, s = std::move(state)]() mutable {
                          return wait_for_callback(std::move(l), std::move(c), limit, std::move(s));
                        });
  return w;
}

// With the default of 0 ms this only polls; otherwise it gives the wait up to that long to finish.
bool ended(Wait& w, std::chrono::milliseconds within = 0ms) {
  return w.result.wait_for(within) == std::future_status::ready;
}

TEST(LoopbackWait, AnswersOtherRequestsNotFoundAndEndsWithTheCodeAfterTheSuccessPage) {
  auto w = start_wait(10s);
  const std::string not_found = loopback_exchange(w.port, get_request("/favicon.ico"));
  EXPECT_EQ(not_found, oauth::kNotFoundResponse);
  EXPECT_EQ(not_found.size(), 64u);
  // The query starts at the first question mark, so the parameter here is named "x?code" and not
  // "code".
  EXPECT_EQ(loopback_exchange(w.port, get_request("/cb?x?code=1")), oauth::kNotFoundResponse);
  EXPECT_EQ(loopback_exchange(w.port, ""), oauth::kNotFoundResponse) << "an empty request is not a callback";
  EXPECT_FALSE(ended(w, 50ms));

  const std::string page = loopback_exchange(w.port, get_request("/?code=a%2Bb+c&scope=x"));
  ASSERT_TRUE(ended(w, 5s));
  auto code = w.result.get();
  ASSERT_TRUE(code) << code.error().message;
  // %2B is decoded to a plus sign, and the literal plus stays one instead of turning into a space
  // as in form decoding.
  EXPECT_EQ(*code, "a+b+c");
  EXPECT_EQ(page, oauth::callback_http_response(oauth::render_callback_html(true, "")));
  // The listener is closed once the wait has ended.
  EXPECT_EQ(connect_loopback(w.port), -1);
}

TEST(LoopbackWait, AnErrorWinsOverACodeAndShowsTheFailurePage) {
  auto w = start_wait(10s);
  const std::string page = loopback_exchange(w.port, get_request("/?code=c&error=access_denied"));
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Sign-in was cancelled or failed: access_denied");
  EXPECT_EQ(page, oauth::callback_http_response(oauth::render_callback_html(false, "access_denied")));
  EXPECT_NE(page.find("access_denied"), std::string::npos);
}

TEST(LoopbackWait, WithAnExpectedStateOnlyTheRightStateCounts) {
  const std::string state = "S0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
  auto w = start_wait(10s, state);
  std::string shorter = state.substr(0, state.size() - 1);
  std::string changed = state;
  // Index 20 holds the letter j, so this state has the right length of 43 and differs in a single
  // character in the middle.
  changed[20] = 'Z';
  // An error needs the right state just as a code does, or any page could end the sign-in by
  // calling the port.
  for (const std::string& target : {std::string("/?code=c"), "/?code=c&state=" + shorter, "/?code=c&state=" + changed,
                                    std::string("/?error=access_denied"), "/?error=access_denied&state=" + changed}) {
    EXPECT_EQ(loopback_exchange(w.port, get_request(target)), oauth::kNotFoundResponse) << target;
    EXPECT_FALSE(ended(w, 20ms)) << target;
  }
  // The state comes before the code this time, so the order of the parameters must not matter.
  loopback_exchange(w.port, get_request("/?state=" + state + "&code=handoff"));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "handoff");
}

TEST(LoopbackWait, AnIdleConnectionNeitherOutlastsTheLimitNorStopsIt) {
  auto w = start_wait(400ms);
  // Connects and sends nothing. The 400 ms limit has to apply while the wait is holding this
  // connection, not only while it is waiting for a new one.
  int idle = connect_loopback(w.port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(ended(w, 3s));
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out waiting for sign-in.");
  ::close(idle);
  EXPECT_EQ(connect_loopback(w.port), -1);
}

TEST(LoopbackWait, ACancelEndsAWaitThatHoldsAnIdleConnectionPromptly) {
  auto reg = oauth::sign_in_cancels().register_attempt(std::string("loopback-cancel"));
  ASSERT_TRUE(reg);
  auto w = start_wait(60s, std::nullopt, std::move(reg->second));
  int idle = connect_loopback(w.port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(100ms);  // the wait now holds the idle connection
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(oauth::sign_in_cancels().cancel("loopback-cancel"));
  // Unwoken, the wait would hold on until its 60 s limit.
  ASSERT_TRUE(ended(w, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Sign-in cancelled.");
  EXPECT_EQ(connect_loopback(w.port), -1);
  ::close(idle);
}

TEST(LoopbackWait, IdleAndHalfSentConnectionsDoNotDelayTheRedirect) {
  auto reg = oauth::sign_in_cancels().register_attempt(std::string("loopback-crowd"));
  ASSERT_TRUE(reg);
  auto w = start_wait(300s, std::nullopt, std::move(reg->second));
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_loopback(w.port));
  int half = connect_loopback(w.port);
  for (int fd : idle) ASSERT_GE(fd, 0);
  ASSERT_GE(half, 0);
  // Breaks off inside the word "code", with no line end, so it must not be taken for a callback.
  const std::string part = "GET /?state=abc&co";
  // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would end
  // the test program.
  ASSERT_EQ(::send(half, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));

  const auto sent_at = std::chrono::steady_clock::now();
  // Arrives as the sixth connection, behind four silent ones and a half-sent one, so a wait that
  // served them strictly one after another would be stuck.
  const std::string page = loopback_exchange(w.port, get_request("/?code=crowded"));
  // Kept in a variable instead of asserted at once: a failed assertion returns from the test, and
  // the future's destructor would then block for the rest of the 300 s.
  const bool done = ended(w, 10s);
  // Unanswered, the wait would hold on for its 300 s: end it now.
  if (!done) oauth::sign_in_cancels().cancel("loopback-crowd");
  ASSERT_TRUE(done) << "the redirect waited behind the idle connections";
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 10s);
  EXPECT_EQ(page, oauth::callback_http_response(oauth::render_callback_html(true, "")));
  auto code = w.result.get();
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, "crowded");
  // The half-sent line was all its read gave: no code, the not-found answer.
  EXPECT_EQ(auth_test::read_until_closed(half), oauth::kNotFoundResponse);
  // The idle ones are closed with the round, unanswered.
  for (int fd : idle) {
    // An empty read means closed without a byte, unlike the half-sent connection, which did get an
    // answer.
    EXPECT_EQ(auth_test::read_until_closed(fd), "");
    ::close(fd);
  }
  ::close(half);
  EXPECT_EQ(connect_loopback(w.port), -1);
}

TEST(LoopbackWait, ACancelBeforeTheWaitStartsEndsItAtOnce) {
  auto reg = oauth::sign_in_cancels().register_attempt(std::string("loopback-early"));
  ASSERT_TRUE(reg);
  EXPECT_TRUE(oauth::sign_in_cancels().cancel("loopback-early"));
  // The receiver is handed over after the cancel has happened, so it must remember it; a wait that
  // only listened for new cancels would run for 60 s.
  auto w = start_wait(60s, std::nullopt, std::move(reg->second));
  ASSERT_TRUE(ended(w, 1s));
  EXPECT_EQ(w.result.get().error().message, "Sign-in cancelled.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth
