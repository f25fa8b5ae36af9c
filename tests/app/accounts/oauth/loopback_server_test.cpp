#include "src/accounts/oauth/loopback_server.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::oauth {
namespace {

TEST(CallbackRequest, ParsesTheQueryOfTheFirstLineOnly) {
  struct Case {
    std::string request;
    CallbackParams params;
  };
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
  EXPECT_EQ(decode_callback_value("a%2Bb+c"), "a+b+c");
  EXPECT_EQ(decode_callback_value("%FF"), "%FF");
  EXPECT_EQ(decode_callback_value("%zz"), "%zz");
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
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
