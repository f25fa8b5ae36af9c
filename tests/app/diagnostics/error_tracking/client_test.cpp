#include "src/diagnostics/error_tracking/client.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "peers/ingest_peer.h"
#include "src/diagnostics/error_tracking/telemetry.h"

namespace et = qova_desktop_app_lib::error_tracking;
namespace cmd = qova_desktop_app_lib::commands;
using namespace std::chrono_literals;

namespace {

qova::net::HttpClient http_trusting(const std::string& ca_file) {
  qova::net::ClientOptions o;
  o.ca_file = ca_file;
  o.use_endpoint_network = false;
  o.connect_timeout = 2s;
  return qova::net::HttpClient::create(o).value();
}

// Runs a row on the application's telemetry, which the bound client reports with.
void run_command(const char* name, cmd::Json args) {
  cmd::Table table;
  et::register_commands(table);
  cmd::StateRegistry states;
  states.manage(std::shared_ptr<et::Telemetry>(&et::telemetry(), [](et::Telemetry*) {}));
  ASSERT_TRUE(table.find(name)->body(cmd::Call(name, std::move(args), "main", &states)).has_value());
}

struct Ingest : ::testing::Test {
  std::unique_ptr<qova::peers::IngestPeer> ingest = qova::peers::IngestPeer::start().value();
  et::Guard guard;
  void SetUp() override {
    et::telemetry().set_dev_mode(false);
    et::telemetry().set_user(std::nullopt);
    guard = et::init(ingest->dsn(), http_trusting(ingest->ca_file()));
    ASSERT_TRUE(guard.active());
    ASSERT_TRUE(et::is_bound());
  }
  void TearDown() override {
    et::telemetry().set_dev_mode(false);
    et::telemetry().set_user(std::nullopt);
  }
};

}  // namespace

TEST(Dsn, ParsesTheForms) {
  auto d = et::parse_dsn("https://abcDEF123456789012345678@o1.ingest.example.com/12345").value();
  EXPECT_EQ(d.public_key, "abcDEF123456789012345678");
  EXPECT_EQ(d.host, "o1.ingest.example.com");
  EXPECT_FALSE(d.port.has_value());
  EXPECT_EQ(d.project_id, "12345");
  EXPECT_EQ(d.envelope_url(), "https://o1.ingest.example.com/api/12345/envelope/");
  EXPECT_EQ(d.to_string(), "https://abcDEF123456789012345678@o1.ingest.example.com/12345");

  d = et::parse_dsn("https://key:secret@host:8443/prefix/sub/7").value();
  EXPECT_EQ(d.public_key, "key");
  EXPECT_EQ(d.port, 8443);
  EXPECT_EQ(d.envelope_url(), "https://host:8443/prefix/sub/api/7/envelope/");

  d = et::parse_dsn("http://k@127.0.0.1:9000/3").value();
  EXPECT_EQ(d.envelope_url(), "http://127.0.0.1:9000/api/3/envelope/");
  d = et::parse_dsn("https://k@[::1]:9000/3").value();
  EXPECT_EQ(d.envelope_url(), "https://[::1]:9000/api/3/envelope/");

  for (const char* bad : {"", "not a dsn", "https://host/1", "https://@host/1", "https://k@host", "https://k@host/",
                          "https://k@host/abc", "https://k@host:0/1", "https://k@host:99999/1", "https://k@host:x/1",
                          "http://k@ingest.example.com/1", "ftp://k@host/1", "https://k-y@host/1", "https://k@/1"})
    EXPECT_FALSE(et::parse_dsn(bad).has_value()) << bad;
}

TEST(ClientHub, WithoutAClientNothingIsSentAndFlushHasNothingToWaitFor) {
  et::bind_client(nullptr);
  EXPECT_FALSE(et::is_bound());
  EXPECT_EQ(et::capture_message("x"), "");
  EXPECT_TRUE(et::flush(100ms));
  auto guard = et::init("");
  EXPECT_FALSE(guard.active());
  guard = et::init("https://broken");
  EXPECT_FALSE(guard.active());
  EXPECT_FALSE(et::is_bound());
}

TEST_F(Ingest, ReportCarriesEnvironmentUserTagAndRedactedMessage) {
  run_command("set_telemetry_dev_mode", {{"dev", true}});
  run_command("set_telemetry_user", {{"userId", "user-1"}, {"emailHash", "5f4dcc3b"}, {"orgId", "org-9"}});
  et::add_breadcrumb("nav", "opened settings for ada@example.com");
  const auto id = et::capture_message("sync failed for ada@example.com with Bearer abc.def");
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(et::flush(5s));

  const auto envelopes = ingest->envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].header["event_id"], id);
  EXPECT_EQ(envelopes[0].header["dsn"], ingest->dsn());
  EXPECT_NE(envelopes[0].auth.find("sentry_version=7"), std::string::npos);
  const auto ev = envelopes[0].event();
  EXPECT_EQ(ev["event_id"], id);
  EXPECT_EQ(ev["environment"], "staging");  // the client itself started as "production"
  EXPECT_EQ(ev["release"], "0.88.17");
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["message"]["formatted"], "sync failed for [redacted] with [redacted]");
  EXPECT_EQ(ev["user"], (nlohmann::json{{"id", "user-1"}, {"email_hash", "5f4dcc3b"}}));
  EXPECT_EQ(ev["tags"]["orgId"], "org-9");
  EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"], "opened settings for [redacted]");
  EXPECT_EQ(ev["contexts"]["os"]["name"], "Linux");
  EXPECT_FALSE(ev["threads"]["values"][0]["stacktrace"]["frames"].empty());  // the reporting thread's stack
}

TEST_F(Ingest, SignedOutReportHasNoUserAndProductionEnvironment) {
  run_command("set_telemetry_user", {{"userId", "u"}, {"orgId", "o"}});
  run_command("set_telemetry_user", {{"userId", nullptr}, {"orgId", "o"}});
  et::capture_message("plain");
  ASSERT_TRUE(et::flush(5s));
  const auto ev = ingest->events().at(0);
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_FALSE(ev.contains("user"));
  EXPECT_FALSE(ev.contains("tags") && ev["tags"].contains("orgId"));
}

TEST_F(Ingest, FlushIsFalseUnlessEveryEnvelopeGotA2xx) {
  struct Case {
    int status;
    bool delivered;
  };
  for (const auto c :
       {Case{200, true}, Case{202, true}, Case{429, false}, Case{503, false}, Case{500, false}, Case{200, true}}) {
    ingest->answer_with(c.status);
    et::capture_message("m1");
    et::capture_message("m2");
    EXPECT_EQ(et::flush(5s), c.delivered) << c.status;
  }
  // Nothing queued since the last flush: nothing undelivered.
  EXPECT_TRUE(et::flush(1s));

  ingest->server().stop();  // no answer at all
  et::capture_message("m3");
  EXPECT_FALSE(et::flush(5s));
}

TEST_F(Ingest, FlushTimesOutOnASlowIngest) {
  // A client of its own whose ingest path never answers.
  auto dsn = et::parse_dsn(ingest->dsn()).value();
  dsn.path = "/slow-prefix";
  ingest->server().on("POST", "/slow-prefix/api/4242/envelope/", qova::peers::CannedResponse::hang_forever());
  auto client = std::make_shared<et::Client>(dsn, http_trusting(ingest->ca_file()));
  client->capture_event(et::Event{});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->flush(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  const auto t1 = std::chrono::steady_clock::now();
  client->close(200ms);  // gives up on the hanging request
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 3s);
  EXPECT_EQ(client->capture_event(et::Event{}), "");  // closed
}

TEST_F(Ingest, ReleasingTheGuardUnbindsAndDeliversWhatIsPending) {
  et::capture_message("last words");
  guard = et::Guard();
  EXPECT_FALSE(et::is_bound());
  ASSERT_EQ(ingest->events().size(), 1u);
  EXPECT_EQ(ingest->events()[0]["message"]["formatted"], "last words");
}

TEST_F(Ingest, GuardedThreadReportsItsException) {
  bool returned = true;
  std::thread t([&] { returned = et::guard_thread([] { throw std::runtime_error("bad token Bearer xyz"); }); });
  t.join();
  EXPECT_FALSE(returned);
  ASSERT_TRUE(et::flush(5s));
  const auto ev = ingest->events().at(0);
  const auto& x = ev["exception"]["values"][0];
  EXPECT_EQ(x["type"], "std::runtime_error");
  EXPECT_EQ(x["value"], "bad token [redacted]");
  EXPECT_EQ(x["mechanism"], (nlohmann::json{{"type", "thread_guard"}, {"handled", false}}));
  EXPECT_FALSE(x["stacktrace"]["frames"].empty());
}

TEST_F(Ingest, UncaughtExceptionIsReportedBeforeTheProcessEnds) {
  // The child starts afresh (a plain fork could inherit a lock that one of
  // this process's threads held at that moment, and hang) and reports to
  // this test's ingest, which it learns from the environment (the child's
  // own run of these lines keeps what it was given).
  ::setenv("QOVA_TEST_INGEST_DSN", ingest->dsn().c_str(), 0);
  ::setenv("QOVA_TEST_INGEST_CA", ingest->ca_file().c_str(), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto child_guard =
            et::init(std::getenv("QOVA_TEST_INGEST_DSN"), http_trusting(std::getenv("QOVA_TEST_INGEST_CA")));
        std::thread([] { throw std::logic_error("lost api_AAAAAAAAAAAAAAAAAAAA"); }).join();
      },
      "");
  ::unsetenv("QOVA_TEST_INGEST_DSN");
  ::unsetenv("QOVA_TEST_INGEST_CA");
  ASSERT_TRUE(ingest->wait_for_envelopes(1));
  const auto ev = ingest->events().at(0);
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "std::logic_error");
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "lost [redacted]");
  EXPECT_EQ(ev["exception"]["values"][0]["mechanism"]["type"], "terminate");
}
