/*
 * Runs the tool connect command end to end against the fixture's peer. A test sets what the broker
 * and the provider will return, calls the command, and compares the connection JSON or the failure
 * sentence; then it checks the requests, opened links, focus count and failure reports that the
 * run left behind. Some refusals are run with no free file descriptors, to show that they come
 * before the listener. One test hands the link to the real system opener in a process of its own,
 * and the last checks the sentence rules without a connection.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/integrations/connect_fixture.h"
#include "platform/base/json.h"
#include "platform/net/url.h"
#include "src/accounts/integrations/commands.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/commands/commands.h"
#include "support/read_file.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::integrations::test {
namespace {

using commands::Json;
using oauth::CallbackPage;
using namespace std::chrono_literals;

class UnifiedToConnect : public ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    register_commands(table_);
  }

  // The command as the web client calls it.
  commands::Answer call(Json args) {
    // Blocks until the attempt is over. The lookup result is used directly, so register_commands
    // has to have filled the table.
    return table_.find("unifiedto_connect")->body(commands::Call("unifiedto_connect", std::move(args), "main"));
  }
  // The marker keeps an unexpected success from matching a sentence; dumped() marks a failure for
  // the same reason.
  static std::string message(const commands::Answer& a) { return a ? "<succeeded>" : a.error().message; }
  static std::string dumped(const commands::Answer& a) {
    return a ? std::get<Json>(a->value).dump() : "<failed: " + a.error().message + ">";
  }

  // A complete agent-scope call, the scope whose provider failures are reported. The cancel tests
  // rely on its attempt id.
  Json agent_args() const {
    return Json{{"integrationType", "crm"},
                {"agentId", "agent-7"},
                {"apiBase", peer_->base()},
                {"attemptId", "attempt-1"},
                {"replacesConnectionId", "old-conn"}};
  }

  commands::Table table_;
};

TEST_F(UnifiedToConnect, EachScopeAsksItsBrokerAndReturnsTheConnection) {
  struct Case {
    const char* name;
    Json args;
    std::string path;
    std::string query_tail;  // after integrationType, the redirects and the state
    std::string provider_return;
    std::optional<std::string> intent;
    std::string result;
  };
  const std::string dev = peer_->dev_base();
  // The provider's type replaces the requested one (crm becomes crm-v2), and the requested one is
  // used when type is absent. Present but empty is not absent: type= gives an empty
  // integrationType, and an empty replacesConnectionId is still sent. An organisation id beats
  // userScope, which beats an agent id. The last id has its slashes escaped to %2F, so x/../../y
  // stays one segment and cannot climb the path.
  const Case cases[] = {
      {"agent", agent_args(), "/developer/unifiedto/auth-url/v2", "&agentId=agent-7&replacesConnectionId=old-conn",
       "id=conn-1&type=crm-v2", std::string("ri-1"),
       R"({"connectionId":"conn-1","integrationType":"crm-v2","reconnectIntentId":"ri-1"})"},
      {"user, agent id ignored",
       Json{{"integrationType", "mail box"}, {"agentId", "agent-7"}, {"apiBase", dev}, {"userScope", true}},
       "/developer/unifiedto/user-connection/auth-url/v2", "", "id=conn-2", std::nullopt,
       R"({"connectionId":"conn-2","integrationType":"mail box"})"},
      {"organisation wins over user scope",
       Json{{"integrationType", "crm"},
            {"apiBase", peer_->base()},
            {"orgId", "org_1"},
            {"userScope", true},
            {"replacesConnectionId", ""}},
       "/developer/unifiedto/org-connection/org_1/auth-url/v2", "&replacesConnectionId=", "id=conn-3&type=",
       std::string("ri-3"), R"({"connectionId":"conn-3","integrationType":"","reconnectIntentId":"ri-3"})"},
      {"organisation id as one segment",
       Json{{"integrationType", "crm"}, {"apiBase", peer_->base()}, {"orgId", "x/../../y"}},
       "/developer/unifiedto/org-connection/x%2F..%2F..%2Fy/auth-url/v2", "", "id=conn-4", std::nullopt,
       R"({"connectionId":"conn-4","integrationType":"crm"})"},
  };
  follow_consent();
  // Each row adds one session and one request, so n tells that none was repeated or skipped.
  std::size_t n = 0;
  for (const auto& c : cases) {
    peer_->set_provider_return(c.provider_return);
    // With no intent id the result leaves the field out.
    peer_->set_reconnect_intent_id(c.intent);
    auto answer = call(c.args);
    EXPECT_EQ(dumped(answer), c.result) << c.name;
    ++n;
    auto sessions = peer_->sessions();
    ASSERT_EQ(sessions.size(), n) << c.name;
    const auto& s = sessions.back();
    EXPECT_EQ(s.path, c.path) << c.name;
    auto requests = peer_->requests("/developer/unifiedto/");
    ASSERT_EQ(requests.size(), n);
    const auto& r = requests.back();
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kKey);
    // The redirect is taken from the peer's record, since the test cannot know the listener's
    // address beforehand.
    auto split = qova::peers::split_loopback_address(s.success_redirect);
    ASSERT_TRUE(split) << s.success_redirect;
    EXPECT_EQ(split->second, "/") << "the redirect has no path";
    const std::string redirect = qova::net::form_encode(s.success_redirect);
    // The whole query is compared, so order and encoding count as well; both redirects carry the
    // same address.
    EXPECT_EQ(r.query, "integrationType=" + qova::net::form_encode(c.args["integrationType"].get<std::string>()) +
                           "&successRedirect=" + redirect + "&failureRedirect=" + redirect + "&state=" + s.state +
                           c.query_tail)
        << c.name;
    // The forged-return test overwrites exactly 43 characters of state and depends on this length.
    EXPECT_EQ(s.state.size(), 43u);
    EXPECT_EQ(opened().back(), s.consent_url);
  }
  EXPECT_EQ(focus_count_.load(), 4);
  // Joining the browsers first makes sure that all four pages have been kept.
  const auto pages = answers();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0], expected_page_response(CallbackPage::Success, "Connected", "The tool is ready to use in Qova."));
  // A connect that succeeds sends no failure report.
  EXPECT_EQ(peer_->count("/developer/unifiedto/auth-failure"), 0u);
}

TEST_F(UnifiedToConnect, ForeignApiBasesAreRefusedBeforeAnyListenerIsBound) {
  const std::string base = peer_->base();
  // Several of these mean the same host to a URL parser (port 443, upper case, user info), but the
  // base is matched as text. One closing slash is allowed below and two are not.
  const std::vector<std::string> refused = {
      "http://api.qova.test",      "https://api.qova.test:443",  "https://api.qova.test:8443",
      "https://api.qova.test/v1",  "https://user@api.qova.test", "https://api.qova.test?x=1",
      "https://api.qova.test#top", "https://API.qova.test",      "https://api.qova.test.evil.test",
      "https://evil.test",         " https://api.qova.test",     "",
      "https://api.qova.test//",   "https:api.qova.test",
  };
  for (const auto& b : refused) {
    auto args = agent_args();
    args["apiBase"] = b;
    // An attempt to bind would fail here with the listener sentence, so the start sentence proves
    // the earlier refusal.
    auto answer = without_new_descriptors([&] { return call(args); });
    EXPECT_EQ(message(answer), "Couldn't start the connection. Try again.") << b;
  }
  // The allowed bases, with or without the closing "/", get as far as the
  // listener, which cannot be made here.
  for (const auto& b : {base, base + "/", peer_->dev_base()}) {
    auto args = agent_args();
    args["apiBase"] = b;
    auto answer = without_new_descriptors([&] { return call(args); });
    EXPECT_TRUE(message(answer).starts_with("Couldn't start local listener: ")) << b << ": " << message(answer);
  }
  // Holds for the allowed bases too: without a listener there is no redirect to send, so the
  // broker is not asked.
  EXPECT_EQ(peer_->count("/"), 0u);
  EXPECT_TRUE(opened().empty());
}

TEST_F(UnifiedToConnect, RefusalsBeforeTheBrokerSendNothing) {
  struct Case {
    const char* name;
    Json args;
    bool signed_in;
    std::string sentence;
  };
  // Null removes the key, which lets a missing agent and an empty one be separate rows.
  auto with = [&](const char* key, Json value) {
    auto a = agent_args();
    if (value.is_null())
      a.erase(key);
    else
      a[key] = value;
    return a;
  };
  // Escaping does nothing to . and .., and as path segments they would change the address, so
  // these ids are refused where x/../../y is accepted.
  const Case cases[] = {
      {"no agent", with("agentId", nullptr), true, "Couldn't identify the agent for this connection."},
      {"empty agent", with("agentId", ""), true, "Couldn't identify the agent for this connection."},
      {"org .", with("orgId", "."), true, "Couldn't start the connection. Try again."},
      {"org ..", with("orgId", ".."), true, "Couldn't start the connection. Try again."},
      {"signed out", agent_args(), false, "You need to sign in before connecting a tool."},
  };
  for (const auto& c : cases) {
    signed_in_ = c.signed_in;
    install();
    EXPECT_EQ(message(call(c.args)), c.sentence) << c.name;
  }
  EXPECT_EQ(peer_->count("/"), 0u);
  EXPECT_TRUE(opened().empty());
  // Refused calls leave no cancel entry behind, although each of them carried an attempt id.
  EXPECT_EQ(oauth::connect_cancels().registered_count(), 0u);

  // A text value is not turned into a boolean; decoding stops the call and names the key.
  auto bad_type = agent_args();
  bad_type["userScope"] = "yes";
  EXPECT_EQ(
      message(call(bad_type)),
      "invalid args `userScope` for command `unifiedto_connect`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(UnifiedToConnect, BrokerFailuresHaveTheirSentencesAndOpenNothing) {
  const std::string path = "/developer/unifiedto/auth-url/v2";
  struct Case {
    qova::peers::CannedResponse reply;
    std::string sentence;
  };
  using qova::peers::CannedResponse;
  const std::string no_url = "Couldn't start the connection \u2014 Qova didn't return an auth URL.";
  // The status is judged before the body: the 401 carries a usable link and still fails. With a
  // 200, a link of the wrong type, an empty one and one that is not a web address share a
  // sentence. The j in one raw string is needed because its text contains a closing bracket
  // followed by a quote, which would end a plain one. The last body holds 2 << 20, or 2,097,152,
  // padding bytes and ends like a failed connection.
  const Case cases[] = {
      {CannedResponse::json(429, "{}"), "Too many attempts. Wait a minute and try again."},
      {CannedResponse::status_only(500), "Qova is having trouble right now. Try again in a moment."},
      {CannedResponse::status_only(503), "Qova is having trouble right now. Try again in a moment."},
      {CannedResponse::json(401, R"({"authUrl":"https://provider.qova.test/x"})"),
       "Couldn't start the connection. Try again."},
      {CannedResponse::status_only(302), "Couldn't start the connection. Try again."},
      {CannedResponse::text(200, "<html>"), "Couldn't start the connection \u2014 unexpected response from Qova."},
      {CannedResponse::json(200, "{}"), no_url},
      {CannedResponse::json(200, "[1]"), no_url},
      {CannedResponse::json(200, R"({"authUrl":42})"), no_url},
      {CannedResponse::json(200, R"({"authUrl":""})"), no_url},
      {CannedResponse::json(200, R"j({"authUrl":"javascript:alert(1)"})j"), no_url},
      {CannedResponse::json(200, R"({"authUrl":"file:///etc/passwd"})"), no_url},
      {CannedResponse::json(200, R"({"authUrl":"/relative/page"})"), no_url},
      // A reply far longer than any real one is not read to its end.
      {CannedResponse::json(200,
                            R"({"authUrl":"https://provider.qova.test/x","pad":")" + std::string(2 << 20, 'x') + "\"}"),
       "Couldn't reach Qova. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    peer_->answer_next(path, c.reply);
    // At most 80 characters are printed, which keeps the two-megabyte body out of the log.
    EXPECT_EQ(message(call(agent_args())), c.sentence) << c.reply.status << " " << c.reply.body.substr(0, 80);
  }
  EXPECT_TRUE(opened().empty());
  // No browser was opened, so there is nothing to bring the window back from.
  EXPECT_EQ(focus_count_.load(), 0);

  // Nobody answers at all.
  endpoints_->host_map = {qova::net::HostMapping{"api.qova.test", 443, "127.0.0.1", 1}};
  // The mapping above leads to loopback port 1, where the peer does not listen.
  install();
  EXPECT_EQ(message(call(agent_args())), "Couldn't reach Qova. Check your connection and try again.");
}

TEST_F(UnifiedToConnect, ProviderErrorsBecomeSentencesAndAgentFailuresAreReported) {
  struct Case {
    std::string raw_error;  // as the provider writes it in the query
    std::string sentence;
    std::optional<std::string> reported;  // the report's "error", none: no report
  };
  // A bare access_denied, in either case and inside other text, is taken as the user backing out:
  // a mild sentence and no report. !!? has nothing left after cleaning and is treated the same.
  // admin_policy_enforced wins over the ACCESS_DENIED next to it. Only the sentence is cleaned:
  // invalid_scope!! loses its marks there and keeps them in the report.
  const Case cases[] = {
      {"access_denied", "The tool didn't finish connecting. Please try again.", std::nullopt},
      {"User%20said%20ACCESS_DENIED%20here", "The tool didn't finish connecting. Please try again.", std::nullopt},
      {"%21%21%3F", "The tool didn't finish connecting. Please try again.", std::nullopt},
      {"ACCESS_DENIED%20admin_policy_enforced",
       "Your workspace admin hasn't allowed Qova to use this tool yet. Ask them to approve access, or connect a "
       "different account.",
       "ACCESS_DENIED admin_policy_enforced"},
      {"org_internal",
       "This tool isn't available for your account yet. We're looking into it, and nothing on your side needs to "
       "change.",
       "org_internal"},
      {"App_Not_Configured_For_User",
       "This tool isn't available for your account yet. We're looking into it, and nothing on your side needs to "
       "change.",
       "App_Not_Configured_For_User"},
      {"invalid_scope!!", "Couldn't connect the tool (invalid_scope). Please try again.", "invalid_scope!!"},
  };
  follow_consent();
  std::size_t reports = 0;
  for (const auto& c : cases) {
    peer_->set_provider_return("error=" + c.raw_error + "&ref=r-1");
    EXPECT_EQ(message(call(agent_args())), c.sentence) << c.raw_error;
    // The report travels apart from the command's answer, so the count is read only once it has
    // finished.
    ASSERT_TRUE(wait_for_failure_reports(10s));
    if (c.reported) ++reports;
    auto got = peer_->requests("/developer/unifiedto/auth-failure");
    ASSERT_EQ(got.size(), reports) << c.raw_error;
    if (c.reported) {
      EXPECT_EQ(got.back().method, "POST");
      EXPECT_EQ(got.back().header("authorization"), std::string("Bearer ") + kKey);
      // This is the entire body: the callback's ref is not passed on.
      Json expected = {
          {"agentId", "agent-7"}, {"error", *c.reported}, {"integrationType", "crm"}, {"source", "desktop"}};
      EXPECT_EQ(got.back().body, expected.dump());
    }
  }
  // One focus for each row, those without a report included.
  EXPECT_EQ(focus_count_.load(), static_cast<int>(std::size(cases)));
  // The browser saw the failure page with the decoded text.
  EXPECT_EQ(answers().back(),
            expected_page_response(CallbackPage::Failure, "Couldn't connect",
                                   "Something went wrong while connecting the tool.", "invalid_scope!!"));

  // User and organisation connects never report.
  peer_->set_provider_return("error=invalid_scope");
  auto user = Json{{"integrationType", "crm"}, {"apiBase", peer_->base()}, {"userScope", true}};
  EXPECT_EQ(message(call(user)), "Couldn't connect the tool (invalid_scope). Please try again.");
  auto org = Json{{"integrationType", "crm"}, {"apiBase", peer_->base()}, {"orgId", "o"}};
  EXPECT_EQ(message(call(org)), "Couldn't connect the tool (invalid_scope). Please try again.");
  // Waiting first gives a stray report time to arrive, so an unchanged count means something.
  ASSERT_TRUE(wait_for_failure_reports(10s));
  EXPECT_EQ(peer_->count("/developer/unifiedto/auth-failure"), reports);
  // Accepted reports are silent; a rejected one prints a line, as the next test shows.
  EXPECT_TRUE(lines().empty());
}

TEST_F(UnifiedToConnect, TheReportCutsLongErrorsByCodePointsAndLogsARejection) {
  follow_consent();
  struct Case {
    std::string error;  // decoded
    std::string reported;
  };
  const std::string euro = "\u20ac";  // three bytes
  std::string many_euros;
  for (int i = 0; i < 400; ++i) many_euros += euro;
  std::string first_299_euros;
  for (int i = 0; i < 299; ++i) first_299_euros += euro;
  // The report keeps 300 code points, whatever their size. 299 e and one euro sign make 300 points
  // in 302 bytes, and the tail goes; x and 299 euro signs are 300 points in 898 bytes. A cut at
  // 300 bytes would split a sign in both. The last row is exactly 300 and stays whole.
  const Case cases[] = {
      {std::string(500, 'e'), std::string(300, 'e')},
      {std::string(299, 'e') + euro + "tail", std::string(299, 'e') + euro},
      {"x" + many_euros, "x" + first_299_euros},
      {"x" + std::string(299, 'e'), "x" + std::string(299, 'e')},
  };
  for (const auto& c : cases) {
    peer_->set_provider_return("error=" + qova::net::percent_encode_component(c.error));
    // Only the opening is compared, because the rest is the sentence's own cleaned text and not
    // the subject here.
    EXPECT_TRUE(message(call(agent_args())).starts_with("Couldn't connect the tool ("));
    ASSERT_TRUE(wait_for_failure_reports(10s));
    auto body = qova::base::read_json(peer_->requests("/developer/unifiedto/auth-failure").back().body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["error"].get<std::string>(), c.reported);
  }
  // A limit of 1 returns both bytes of the cut-off euro sign.
  EXPECT_EQ(first_code_points("\xe2\x82", 1), "\xe2\x82");  // a broken sequence is one unit

  peer_->answer_next("/developer/unifiedto/auth-failure", qova::peers::CannedResponse::json(400, "{}"));
  peer_->set_provider_return("error=server_error");
  // A rejected report does not alter what the user is told.
  EXPECT_EQ(message(call(agent_args())), "Couldn't connect the tool (server_error). Please try again.");
  ASSERT_TRUE(wait_for_failure_reports(10s));
  // Exactly one line: the four reports before it were accepted and logged nothing.
  EXPECT_EQ(lines(), std::vector<std::string>{"[integrations] auth-failure report rejected: 400 Bad Request"});
}

TEST_F(UnifiedToConnect, ACancelDuringTheBrokerRequestIsNoticedAfterItsAnswer) {
  // Long enough for the cancel to land while the broker is still holding the request.
  peer_->set_start_delay(400ms);
  follow_consent();
  auto running = std::async(std::launch::async, [&] { return call(agent_args()); });
  ASSERT_TRUE(wait_for("/developer/unifiedto/auth-url/v2", 1));
  EXPECT_TRUE(oauth::connect_cancels().cancel("attempt-1"));
  auto answer = running.get();
  EXPECT_EQ(message(answer), "Connection cancelled.");
  EXPECT_EQ(peer_->sessions().size(), 1u);  // the broker answered
  // The link came back, but the cancel was seen before it could be opened.
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(oauth::connect_cancels().registered_count(), 0u);
}

TEST_F(UnifiedToConnect, CancelTimeOutAndOpenerFailureEndTheWait) {
  // Cancelled while the browser is out: the application comes back.
  auto running = std::async(std::launch::async, [&] { return call(agent_args()); });
  // This test sets no browser, so once the link is opened the call can end only by a cancel or the
  // time limit.
  qova::testing::wait_until([&] { return !opened().empty(); });
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_TRUE(oauth::connect_cancels().cancel("attempt-1"));
  EXPECT_EQ(message(running.get()), "Connection cancelled.");
  EXPECT_EQ(focus_count_.load(), 1);
  // The finished attempt is no longer registered.
  EXPECT_FALSE(oauth::connect_cancels().cancel("attempt-1"));

  // Nobody comes back in time.
  callback_limit_ = 300ms;
  // install() copies the limit into the hooks; the new value has no effect until then.
  install();
  EXPECT_EQ(message(call(agent_args())), "Timed out waiting for the tool to connect.");
  // A time-out also brings the window back, making two.
  EXPECT_EQ(focus_count_.load(), 2);

  // The opener refuses.
  open_failure_ = "No application is set up to open https links.";
  install();
  EXPECT_EQ(message(call(agent_args())), "Couldn't open the browser: No application is set up to open https links.");
  // Still two, because the user did not leave the application.
  EXPECT_EQ(focus_count_.load(), 2);
}

TEST_F(UnifiedToConnect, AForgedReturnGetsThe400AndTheRealOneStillConnects) {
  // The browser first comes back with another attempt's state, then with
  // this one's.
  browse_ = [this](const std::string& consent_url) {
    auto real = peer_->return_address(consent_url).value();
    auto split = qova::peers::split_loopback_address(real).value();
    std::string forged = split.second;
    // The + 6 skips state= itself. Replacing 43 characters with 43 keeps the request's length and
    // shape, so the state is the only thing wrong with it.
    forged.replace(forged.find("state=") + 6, 43, std::string(43, 'A'));
    // This exchange is finished before the real one starts, so the server has to outlive a refused
    // request.
    record_answer(
        qova::peers::loopback_exchange(split.first, qova::peers::browser_request(forged, split.first)).value());
    record_answer(
        qova::peers::loopback_exchange(split.first, qova::peers::browser_request(split.second, split.first)).value());
  };
  peer_->set_provider_return("id=conn-9");
  EXPECT_EQ(dumped(call(agent_args())), R"({"connectionId":"conn-9","integrationType":"crm"})");
  auto pages = answers();
  ASSERT_EQ(pages.size(), 2u);
  // The refusal is fixed to the byte, headers included.
  EXPECT_EQ(pages[0].size(), 152u);
  EXPECT_TRUE(pages[0].ends_with("\r\n\r\nInvalid OAuth state"));
  EXPECT_TRUE(pages[1].starts_with("HTTP/1.1 200 OK"));
}

using qova::testing::read_file;

// A file that cannot be opened is skipped silently, and the hand-off then fails its own checks.
// The mode is set by chmod because fopen creates files without execute permission.
void write_file(const std::string& path, const std::string& text, bool executable = false) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (executable) ::chmod(path.c_str(), 0755);
}

using UnifiedToConnectDeathTest = UnifiedToConnect;

// The real hand-off: GIO's default handler for https links (a desktop entry
// selected in a private XDG config home) runs a script that fetches the
// consent page with curl and follows its redirect back to the loopback
// server. GIO reads the XDG folders once per process, so this runs in a
// fresh one.
TEST_F(UnifiedToConnectDeathTest, TheSystemBrowserHandOffCompletesTheConnect) {
  // This style starts the test binary again for the child, so set-up runs there too and GIO has
  // not yet read any XDG folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports by exit code: 10 no temporary directory, 2 wrong connect answer, 3 the
  // script was given another link, 4 the page lacks the success text, 0 all well. The script saves
  // its link before it starts curl, and curl may follow a single redirect, the one to the loopback
  // server. The page is polled for because the connect can return before curl has written it.
  EXPECT_EXIT(
      {
        char tmpl[] = "/tmp/qova-integrations-gio.XXXXXX";
        if (!::mkdtemp(tmpl)) std::_Exit(10);
        const std::string dir = tmpl;
        auto finish = [&](int code) {
          // _Exit runs no destructors, so the directory is removed by hand; the error code form
          // keeps a failed removal from throwing and hiding the result.
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
          std::_Exit(code);
        };
        for (const char* sub : {"/bin", "/data", "/data/applications", "/config"}) ::mkdir((dir + sub).c_str(), 0700);
        const std::string port = std::to_string(peer_->server().port());
        write_file(dir + "/bin/browser",
                   "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir +
                       "/opened'\n"
                       "exec curl -s -L --max-redirs 1 --cacert '" +
                       peer_->ca_file() + "' --connect-to provider.qova.test:443:127.0.0.1:" + port + " -o '" + dir +
                       "/page' \"$1\"\n",
                   true);
        write_file(dir + "/data/applications/browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + dir +
                       "/bin/browser %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
        write_file(
            dir + "/config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\nx-scheme-handler/http=browser.desktop\n");
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir + "/none").c_str(), 1);
        use_system_opener_ = true;
        install();
        peer_->set_provider_return("id=conn-gio&type=crm");
        auto answer = call(agent_args());
        if (dumped(answer) != R"({"connectionId":"conn-gio","integrationType":"crm"})") {
          // Shows the answer itself, which the exit code cannot carry.
          std::fprintf(stderr, "%s\n", dumped(answer).c_str());
          finish(2);
        }
        if (read_file(dir + "/opened") != peer_->sessions().back().consent_url) finish(3);
        std::string page;
        qova::testing::wait_until(
            [&] { return (page = read_file(dir + "/page")).find("</html>") != std::string::npos; });
        finish(page.find("The tool is ready to use in Qova.") != std::string::npos ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UnifiedToConnectRules, ConsentCancelAndSentences) {
  // Text without any letters counts as a cancel, as does access_denied in either case and at any
  // place. org_internal or admin_policy_enforced beside it turns that off, whether it comes before
  // or after. The underscore is needed: access denied with a space does not match.
  const std::pair<const char*, bool> consent[] = {
      {"access_denied", true},
      {"ACCESS_DENIED", true},
      {"", true},
      {"!!!", true},
      {"xaccess_deniedx", true},
      {"invalid_scope", false},
      {"access_denied org_internal", false},
      {"admin_policy_enforced access_denied", false},
      {"access denied", false},
  };
  for (auto [e, want] : consent) EXPECT_EQ(is_consent_cancel(e), want) << e;
  // Angle brackets and the slash are dropped while the letters between them stay, so markup from a
  // provider arrives as plain words.
  EXPECT_EQ(oauth_failure_message("<script>server_error</script>"),
            "Couldn't connect the tool (scriptserver_errorscript). Please try again.");
  // With both markers present the account sentence is used and not the admin one; case is ignored.
  EXPECT_EQ(oauth_failure_message("Org_Internal admin_policy_enforced"),
            "This tool isn't available for your account yet. We're looking into it, and nothing on your side needs to "
            "change.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::integrations::test
