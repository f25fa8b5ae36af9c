/*
 * Checks the custom MCP server sign-in at two levels. The rule tests feed tables to the pure
 * helpers that judge paths, bodies, links and callbacks. The CustomMcpConnect tests run the
 * registered command against the fixture's HTTPS peer: they shape the peer's replies and the
 * hooks, call through the command table, flatten the answer to one string, then look at what
 * reached the peer, the opener and the focus counter. The time limits are copied into the hooks by
 * install(), so a test that changes one has to call install() again before its connect.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/integrations/connect_fixture.h"
#include "platform/base/json.h"
#include "src/accounts/custom_mcp/commands.h"
#include "src/accounts/custom_mcp/connect.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/connect_callback.h"
#include "src/commands/commands.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::custom_mcp {
namespace {

using integrations::test::ConnectFixture;
using integrations::test::expected_page_response;
using integrations::test::kKey;
using oauth::CallbackPage;
using oauth::Connected;
using oauth::ProviderError;
using namespace std::chrono_literals;

constexpr const char* kUserPath = "/developer/mcp-connections/user/oauth/start";

// The path is matched whole and by case, with one agent segment made of ASCII letters, digits and
// . : _ -. The segments . and .. are refused because a URL resolver would walk the path with them,
// while .x is an ordinary name. An escape such as %2F is refused as written and not decoded first.
TEST(CustomMcpRules, StartPathAllowList) {
  const std::pair<const char*, bool> cases[] = {
      {"/developer/mcp-connections/user/oauth/start", true},
      {"/developer/mcp-connections/agents/a1.b:c_d-E9/oauth/start", true},
      {"/developer/mcp-connections/agents/.x/oauth/start", true},
      {"/developer/mcp-connections/agents/./oauth/start", false},
      {"/developer/mcp-connections/agents/../oauth/start", false},
      {"/developer/mcp-connections/agents//oauth/start", false},
      {"/developer/mcp-connections/agents/a/b/oauth/start", false},
      {"/developer/mcp-connections/agents/a%2Fb/oauth/start", false},
      {"/developer/mcp-connections/agents/\xc3\xa9/oauth/start", false},
      {"/developer/mcp-connections/agents/a b/oauth/start", false},
      {"/developer/mcp-connections/user/oauth/start/", false},
      {"/developer/mcp-connections/user/oauth/start?x=1", false},
      {"/developer/mcp-connections/User/oauth/start", false},
      {"/developer/mcp-connections/agents/oauth/start", false},
      {"/developer/mcp-connections/users/oauth/start", false},
      {"/developer/unifiedto/auth-url/v2", false},
      {"developer/mcp-connections/user/oauth/start", false},
      {"", false},
  };
  for (auto [path, ok] : cases) EXPECT_EQ(is_allowed_start_path(path), ok) << path;
}

TEST(CustomMcpRules, StartFieldsWebUrlsReferencesAndOutcomes) {
  const std::string kStart = "Couldn't start the sign-in. Try again.";
  // Two kinds of body are refused: JSON that is not an object, and an object that already holds
  // state, successRedirect or failureRedirect. Presence of the key is enough, since
  // failureRedirect set to null fails too.
  for (const char* text : {R"([1,2])", R"("x")", "null", R"({"state":"s"})", R"({"a":1,"successRedirect":"x"})",
                           R"({"failureRedirect":null})"}) {
    auto r = start_fields(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, kStart);
  }
  // z before a, and y before b, shows that key order survives at both levels; a sorting JSON type
  // would put a first. The three added fields go last, with one address serving both redirects.
  auto kept = start_fields(Json::parse(R"({"z":1,"a":{"y":2,"b":3}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(
      with_redirects(*kept, "http://127.0.0.1:9", "S").dump(),
      R"({"z":1,"a":{"y":2,"b":3},"successRedirect":"http://127.0.0.1:9","failureRedirect":"http://127.0.0.1:9","state":"S"})");

  const std::pair<const char*, bool> urls[] = {
      {"https://auth.example/authorize?x=1", true},
      {"HTTP://auth.example/", true},
      {"http://127.0.0.1:8/", true},
      {"ftp://auth.example/", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.c", false},
      {"/relative", false},
      {"", false},
      {"https://", false},
  };
  for (auto [u, ok] : urls) EXPECT_EQ(is_web_url(u), ok) << u;

  // Twelve lower-case hex digits after mcpx_, no more and no fewer: the refused rows have an
  // upper-case tail, 11 digits, 13 digits, another prefix and a g.
  const std::pair<const char*, bool> refs[] = {
      {"mcpx_0123456789ab", true},  {"mcpx_abcdefabcdef", true},   {"mcpx_0123456789AB", false},
      {"mcpx_0123456789a", false},  {"mcpx_0123456789abc", false}, {"mcpy_0123456789ab", false},
      {"mcpx_0123456789ag", false},
  };
  for (auto [ref, ok] : refs) EXPECT_EQ(is_reference(ref), ok) << ref;

  struct Case {
    oauth::Callback callback;
    std::string result;  // the outcome's JSON, or the failure sentence
  };
  // The callback's type, x in the second row, does not reach the outcome. In the long provider
  // error < and > are dropped first and the rest is then cut to 80 characters: "access_denied b"
  // is 15, leaving room for 65 of the 100 z. Cutting first would have left 63. A non-ASCII error
  // ends up empty, and a reference of the wrong form is left out without failing the outcome.
  const Case cases[] = {
      {Connected{"p-1", std::nullopt, "n-1"}, R"({"outcome":"signedIn","pendingId":"p-1","nonce":"n-1"})"},
      {Connected{"p-1", "x", "n-1"}, R"({"outcome":"signedIn","pendingId":"p-1","nonce":"n-1"})"},
      {Connected{"p-2", std::nullopt, "n-1"}, "The sign-in finished for a different request. Try again."},
      {Connected{"p-1", std::nullopt, std::nullopt}, "The sign-in didn't return a confirmation code. Try again."},
      {ProviderError{"access_denied <b>" + std::string(100, 'z'), "mcpx_0123456789ab"},
       R"({"outcome":"failed","error":"access_denied b)" + std::string(65, 'z') +
           R"(","reference":"mcpx_0123456789ab"})"},
      {ProviderError{"\u00e9\u00e9", "MCPX_0123456789ab"}, R"({"outcome":"failed","error":""})"},
      {ProviderError{"x", std::nullopt}, R"({"outcome":"failed","error":"x"})"},
  };
  for (const auto& c : cases) {
    // p-1 is the pending id the sign-in was started with; among the Connected rows only the p-2
    // one disagrees with it.
    auto r = outcome_from_callback(c.callback, "p-1");
    EXPECT_EQ(r ? r->to_json().dump() : r.error().message, c.result);
  }
}

// Adds the command table to the connect fixture. The command body runs on the calling thread and
// returns when the attempt has ended, so tests that act meanwhile put call() on another thread.
class CustomMcpConnect : public ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    register_commands(table_);
  }
  commands::Answer call(Json args) {
    return table_.find("custom_mcp_oauth_connect")
        ->body(commands::Call("custom_mcp_oauth_connect", std::move(args), "main"));
  }
  // One string for both kinds of answer lets a table row expect either JSON or a sentence.
  static std::string result(const commands::Answer& a) {
    return a ? std::get<Json>(a->value).dump() : a.error().message;
  }
  // Valid arguments that tests alter one key at a time; they need the peer, so they can be built
  // only after SetUp. The empty apiKey makes the command ask the api_key hook, and clientId is
  // null so that forwarding can be seen to keep nulls.
  Json args(std::string path = kUserPath) const {
    return Json{
        {"apiBase", peer_->base()},
        {"apiKey", ""},
        {"startPath", std::move(path)},
        {"body", Json::parse(R"({"serverUrl":"https://mcp.example/sse","displayName":"Docs","clientId":null})")},
        {"attemptId", "mcp-attempt"}};
  }
  commands::Table table_;
};

TEST_F(CustomMcpConnect, SignsInAndForwardsTheBodyInItsOrder) {
  // Without a browser to follow the link nothing would come back, and the call would run into the
  // ten-second callback limit.
  follow_consent();
  peer_->set_pending_id("pend-42");
  // The id here has to equal the pending id set above, or the answer would be the
  // different-request sentence.
  peer_->set_provider_return("id=pend-42&nonce=once-1&type=mcp");
  for (const std::string& path :
       {std::string(kUserPath), std::string("/developer/mcp-connections/agents/ag.1:x_y-z/oauth/start")}) {
    EXPECT_EQ(result(call(args(path))), R"({"outcome":"signedIn","pendingId":"pend-42","nonce":"once-1"})") << path;
    // Requests pile up across both rounds, so back() is the one just made.
    auto requests = peer_->requests("/developer/mcp-connections/");
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);  // the empty apiKey fell back
    EXPECT_EQ(r.header("content-type"), "application/json");
    const auto s = peer_->sessions().back();
    // Compared as bytes: the caller's fields first in their order with the null kept, then the
    // redirects and the state that the peer recorded.
    EXPECT_EQ(r.body,
              R"({"serverUrl":"https://mcp.example/sse","displayName":"Docs","clientId":null,"successRedirect":")" +
                  s.success_redirect + R"(","failureRedirect":")" + s.success_redirect + R"(","state":")" + s.state +
                  R"("})");
    EXPECT_TRUE(qova::peers::split_loopback_address(s.success_redirect).has_value());
    EXPECT_EQ(opened().back(), s.consent_url);
  }
  EXPECT_EQ(focus_count_.load(), 2);
  // answers() joins the browser threads, so both pages are complete here.
  auto pages = answers();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], expected_page_response(CallbackPage::Success, "Finishing setup in Qova\u2026",
                                             "You can close this tab and return to Qova."));

  // The web client's own key is used when it gives one.
  peer_->set_api_key("web-client-key");
  // The api_key hook still returns kKey while the peer now has another key, so the key has to come
  // from the arguments.
  auto own = args();
  own["apiKey"] = "web-client-key";
  EXPECT_EQ(result(call(own)), R"({"outcome":"signedIn","pendingId":"pend-42","nonce":"once-1"})");
}

TEST_F(CustomMcpConnect, ProviderFailuresAndMismatchesAreOutcomesOrSentences) {
  follow_consent();
  struct Case {
    std::string provider_return;
    std::string result;
  };
  // %21 decodes to !, which the outcome drops and the page checked below still shows. The
  // upper-case reference is left out. An empty nonce is treated like an absent one.
  const Case cases[] = {
      {"error=access_denied%21&ref=mcpx_00aa11bb22cc",
       R"({"outcome":"failed","error":"access_denied","reference":"mcpx_00aa11bb22cc"})"},
      {"error=server%20error&ref=mcpx_00AA11BB22CC", R"({"outcome":"failed","error":"server error"})"},
      {"id=someone-else&nonce=n", "The sign-in finished for a different request. Try again."},
      {"id=pending-1&nonce=", "The sign-in didn't return a confirmation code. Try again."},
  };
  for (const auto& c : cases) {
    peer_->set_provider_return(c.provider_return);
    EXPECT_EQ(result(call(args())), c.result) << c.provider_return;
  }
  // Each of the four callbacks brings the window forward, including those that end in a sentence.
  EXPECT_EQ(focus_count_.load(), 4);
  EXPECT_EQ(answers()[0], expected_page_response(CallbackPage::Failure, "Couldn't sign in",
                                                 "Return to Qova to try again.", "access_denied!"));
}

TEST_F(CustomMcpConnect, RefusalsComeBeforeAnyListenerOrRequest) {
  struct Case {
    const char* name;
    Json args;
  };
  // Fresh arguments with one key replaced, so a refusal can be blamed on that key.
  auto with = [&](const char* key, Json value) {
    auto a = args();
    a[key] = std::move(value);
    return a;
  };
  // The base is compared as text: port 443 and a closing slash are refused although they would
  // reach the same host.
  const Case cases[] = {
      {"plain http", with("apiBase", "http://api.qova.test")},
      {"trailing slash", with("apiBase", "https://api.qova.test/")},
      {"foreign host", with("apiBase", "https://evil.test")},
      {"look-alike host", with("apiBase", "https://api.qova.test.evil.test")},
      {"explicit port", with("apiBase", "https://api.qova.test:443")},
      {"path outside the allow-list", with("startPath", "/developer/unifiedto/auth-url/v2")},
      {"dot agent", with("startPath", "/developer/mcp-connections/agents/../oauth/start")},
      {"body array", with("body", Json::array({1}))},
      {"body holding state", with("body", Json{{"state", "mine"}})},
  };
  for (const auto& c : cases) {
    // A listener tried here would fail and give the listener sentence asserted below; getting the
    // start sentence shows that the check came before it.
    auto answer = without_new_descriptors([&] { return call(c.args); });
    EXPECT_EQ(result(answer), "Couldn't start the sign-in. Try again.") << c.name;
  }
  // The counterpart with valid arguments does get to the listener, which also proves that the
  // descriptor limit bites.
  auto allowed = without_new_descriptors([&] { return call(args()); });
  EXPECT_TRUE(result(allowed).starts_with("Couldn't start local listener: ")) << result(allowed);

  // With the hook failing, an empty apiKey and a missing one end alike.
  signed_in_ = false;
  install();
  EXPECT_EQ(result(call(args())), "You need to sign in before connecting a server.");
  auto absent = args();
  absent.erase("apiKey");
  EXPECT_EQ(result(call(absent)), "You need to sign in before connecting a server.");
  // The prefix / covers any path, so this counts the requests of the whole test.
  EXPECT_EQ(peer_->count("/"), 0u);
  EXPECT_TRUE(opened().empty());
}

TEST_F(CustomMcpConnect, StartRepliesOutsideSuccessAreOutcomesAndBadOnesSentences) {
  using qova::peers::CannedResponse;
  struct Case {
    CannedResponse reply;
    std::string result;
  };
  // An error status becomes an outcome carrying the status and the parsed body, in its own key
  // order, or null when the body is HTML or empty. A 200 must be JSON with a non-empty authUrl and
  // a string pendingId, hence 7 counts as no link, and the link must be a web address.
  const Case cases[] = {
      {CannedResponse::json(409, R"({"code":"duplicate","b":[1,2],"a":{"z":1,"y":2}})"),
       R"({"outcome":"startFailed","status":409,"body":{"code":"duplicate","b":[1,2],"a":{"z":1,"y":2}}})"},
      {CannedResponse::text(502, "<html>Bad gateway</html>"), R"({"outcome":"startFailed","status":502,"body":null})"},
      {CannedResponse::status_only(401), R"({"outcome":"startFailed","status":401,"body":null})"},
      {CannedResponse::text(200, "not json"), "Couldn't start the sign-in \u2014 unexpected response from Qova."},
      {CannedResponse::json(200, R"({"authUrl":"https://auth.example/a"})"),
       "Couldn't start the sign-in \u2014 Qova didn't return a sign-in link."},
      {CannedResponse::json(200, R"({"authUrl":"","pendingId":"p"})"),
       "Couldn't start the sign-in \u2014 Qova didn't return a sign-in link."},
      {CannedResponse::json(200, R"({"authUrl":"https://auth.example/a","pendingId":7})"),
       "Couldn't start the sign-in \u2014 Qova didn't return a sign-in link."},
      {CannedResponse::json(200, R"({"authUrl":"ftp://auth.example/a","pendingId":"p"})"),
       "Couldn't start the sign-in \u2014 the server's sign-in link isn't a web address."},
  };
  for (const auto& c : cases) {
    peer_->answer_next(kUserPath, c.reply);
    EXPECT_EQ(result(call(args())), c.result) << c.reply.body;
  }
  // Has to be read before the next part, because the opener hook records a link even when it then
  // refuses.
  EXPECT_TRUE(opened().empty());

  // The opener refuses.
  open_failure_ = "No application is set up to open https links.";
  install();
  // The opener's own reason is kept out of this sentence.
  EXPECT_EQ(result(call(args())), "Couldn't open the browser.");
}

TEST_F(CustomMcpConnect, ACancelDuringASlowStartEndsWithConnectionCancelled) {
  // The delay leaves time to cancel between the request's arrival and its reply.
  peer_->set_start_delay(400ms);
  follow_consent();
  auto running = std::async(std::launch::async, [&] { return call(args()); });
  ASSERT_TRUE(wait_for(kUserPath, 1));
  // True shows that the attempt is already registered while the start request is pending.
  EXPECT_TRUE(oauth::connect_cancels().cancel("mcp-attempt"));
  EXPECT_EQ(result(running.get()), "Connection cancelled.");
  EXPECT_EQ(peer_->sessions().size(), 1u);
  EXPECT_TRUE(opened().empty());
  // The cancelled attempt leaves no registration behind.
  EXPECT_EQ(oauth::connect_cancels().registered_count(), 0u);
}

TEST_F(CustomMcpConnect, ASilentStartRequestIsBounded) {
  start_request_limit_ = 200ms;
  install();
  // Limit 200 ms, delay 4 s, bound 3 s: finishing inside the bound means that the limit ended the
  // request and not the reply.
  peer_->set_start_delay(4000ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(result(call(args())), "Couldn't reach Qova. Check your connection and try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(opened().empty());
}

TEST_F(CustomMcpConnect, TheEmptyAttemptIdCanBeCancelledDuringTheWait) {
  auto a = args();
  // An empty id is still an id; leaving the key out is the case that registers nothing.
  a["attemptId"] = "";
  auto running = std::async(std::launch::async, [&] { return call(a); });
  // No browser is set to follow the link, so once it is opened the call stays in its wait. Giving
  // up here shows in the assertion below.
  qova::testing::wait_until([&] { return !opened().empty(); });
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(oauth::connect_cancels().cancel(""));
  EXPECT_EQ(result(running.get()), "Connection cancelled.");
  // Cancelling once the browser is out brings the window back.
  EXPECT_EQ(focus_count_.load(), 1);
  EXPECT_FALSE(oauth::connect_cancels().cancel(""));

  // Without an attempt id nothing is registered; the limit ends the wait.
  callback_limit_ = 300ms;
  install();
  auto none = args();
  none.erase("attemptId");
  auto waiting = std::async(std::launch::async, [&] { return call(none); });
  std::this_thread::sleep_for(100ms);  // into the wait, in which nothing may be registered
  EXPECT_EQ(oauth::connect_cancels().registered_count(), 0u);
  EXPECT_EQ(result(waiting.get()), "Timed out waiting for the tool to connect.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::custom_mcp
