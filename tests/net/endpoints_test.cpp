/*
 * Checks how the table of service addresses is built, overlaid and shared. The first tests work on
 * values of their own: defaults, then a JSON overlay that either applies as a whole or leaves the
 * value as it was. The next goes through the file named by an environment variable, which has an
 * effect only in the test build. The last ones use the process-wide value, which can be installed
 * once and only before it is first read, so they run in child processes and report through exit
 * codes.
 */
#include "platform/net/endpoints.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "peers/peer_server.h"

namespace qova::net {
namespace {

// Returns the path of a new file holding the text; the caller removes it. mkstemp writes the
// unique name over the X characters in place, so the string must be writable and holds the real
// name afterwards. fclose flushes the text and closes fd too, so a reader that opens the path next
// finds it complete.
std::string write_temp(const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / "qova-endpoints-XXXXXX").string();
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

TEST(Endpoints, DefaultsArePublicOrEmpty) {
  Endpoints d = Endpoints::defaults();
  EXPECT_EQ(d.firebase_custom_token_url, "https://identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken");
  EXPECT_EQ(d.firebase_idp_url, "https://identitytoolkit.googleapis.com/v1/accounts:signInWithIdp");
  EXPECT_EQ(d.firebase_secure_token_url, "https://securetoken.googleapis.com/v1/token");
  EXPECT_EQ(d.google_auth_url, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(d.microsoft_token_url, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
  EXPECT_TRUE(d.ca_file.empty());
  EXPECT_TRUE(d.host_map.empty());
  d.release_host = "dl.qova.test";
  // The address is put together from release_host when asked for, so a host set after defaults()
  // shows up in it.
  EXPECT_EQ(d.updater_url(), "https://dl.qova.test/qova-desktop/latest.json");
  d.auth_base = "https://auth";
  d.dev_auth_base = "https://dev-auth";
  // The flag picks the development address when true, the production one when false.
  EXPECT_EQ(d.auth(false), "https://auth");
  EXPECT_EQ(d.auth(true), "https://dev-auth");
}

TEST(Endpoints, OverlayReadsEveryKey) {
  Endpoints e = Endpoints::defaults();
  auto r = e.overlay_json(R"({
    "apiBase": "https://api.qova.test", "devApiBase": "https://dev-api.qova.test",
    "cdnBase": "https://cdn.qova.test", "devCdnBase": "https://dev-cdn.qova.test",
    "authBase": "https://auth.qova.test", "devAuthBase": "https://dev-auth.qova.test",
    "adminBase": "https://admin.qova.test", "devAdminBase": "https://dev-admin.qova.test",
    "releaseHost": "dl.qova.test",
    "firebaseCustomTokenUrl": "https://fb.test/ct", "firebaseIdpUrl": "https://fb.test/idp",
    "firebaseSecureTokenUrl": "https://fb.test/st",
    "googleAuthUrl": "https://g.test/a", "googleTokenUrl": "https://g.test/t",
    "googleClientSecret": "secret-1",
    "microsoftAuthUrl": "https://m.test/a", "microsoftTokenUrl": "https://m.test/t",
    "appleAuthUrl": "https://ap.test/a",
    "errorReportDsn": "https://abc@ingest.qova.test/1",
    "updaterPublicKey": "KEY", "objectStoreDomain": "s3.test",
    "transferBucket": "b1", "stagingTransferBucket": "b2",
    "caFile": "/tmp/ca.pem",
    "hostMap": {"api.qova.test:443": "127.0.0.1:4000", "auth.qova.test": "127.0.0.1:4001",
                "[::1]:8443": "[::1]:4002"}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(e.api_base, "https://api.qova.test");
  EXPECT_EQ(e.dev_api_base, "https://dev-api.qova.test");
  EXPECT_EQ(e.cdn(true), "https://dev-cdn.qova.test");
  EXPECT_EQ(e.admin(false), "https://admin.qova.test");
  EXPECT_EQ(e.dev_auth_base, "https://dev-auth.qova.test");
  EXPECT_EQ(e.release_host, "dl.qova.test");
  EXPECT_EQ(e.firebase_custom_token_url, "https://fb.test/ct");
  EXPECT_EQ(e.firebase_idp_url, "https://fb.test/idp");
  EXPECT_EQ(e.firebase_secure_token_url, "https://fb.test/st");
  EXPECT_EQ(e.google_token_url, "https://g.test/t");
  EXPECT_EQ(e.google_client_secret, "secret-1");
  EXPECT_EQ(e.microsoft_auth_url, "https://m.test/a");
  EXPECT_EQ(e.apple_auth_url, "https://ap.test/a");
  EXPECT_EQ(e.error_report_dsn, "https://abc@ingest.qova.test/1");
  EXPECT_EQ(e.updater_public_key, "KEY");
  EXPECT_EQ(e.object_store_domain, "s3.test");
  EXPECT_EQ(e.transfer_bucket, "b1");
  EXPECT_EQ(e.staging_transfer_bucket, "b2");
  EXPECT_EQ(e.ca_file, "/tmp/ca.pem");
  // A key without a port gets 443, and the brackets of an IPv6 host are stripped: "[::1]:8443"
  // becomes "::1" and 8443. The vector comparison also fixes the order as that of the JSON text;
  // sorting by key would put "[::1]:8443" first, since '[' comes before 'a'.
  std::vector<HostMapping> expected = {{"api.qova.test", 443, "127.0.0.1", 4000},
                                       {"auth.qova.test", 443, "127.0.0.1", 4001},
                                       {"::1", 8443, "::1", 4002}};
  EXPECT_EQ(e.host_map, expected);

  // Keys not given keep their value.
  Endpoints partial = Endpoints::defaults();
  ASSERT_TRUE(partial.overlay_json(R"({"apiBase": "https://x"})").has_value());
  EXPECT_EQ(partial.api_base, "https://x");
  EXPECT_EQ(partial.google_auth_url, Endpoints::defaults().google_auth_url);
}

TEST(Endpoints, OverlayRefusesMalformedFilesAndChangesNothing) {
  // Each text breaks one rule: the top level must be an object, a key may appear once and must be
  // known, values must have the right type, a mapping needs a host and ports from 1 to 65535 with
  // the target's port spelled out, nothing may follow the object, addresses may not use schemes
  // such as file or javascript, and strings may not hold a NUL.
  const char* bad[] = {
      R"([])",
      R"({"apiBase": "https://a", "apiBase": "https://b"})",
      R"({"apiBse": "https://a"})",
      R"({"apiBase": 1})",
      R"({"apiBase": null})",
      R"({"hostMap": []})",
      R"({"hostMap": {"a:443": 4000}})",
      R"({"hostMap": {"a:443": "127.0.0.1"}})",
      R"({"hostMap": {"a:443": "127.0.0.1:0"}})",
      R"({"hostMap": {"a:70000": "127.0.0.1:1"}})",
      R"({"hostMap": {":443": "127.0.0.1:1"}})",
      R"({"apiBase": "https://a"} trailing)",
      "not json",
      R"({"apiBase": "file:///etc"})",
      R"({"authBase": "qova://x"})",
      R"({"googleTokenUrl": "javascript:1"})",
      R"({"apiBase": "https://a\u0000.b"})",
      R"({"transferBucket": "b\u0000"})",
  };
  for (const char* text : bad) {
    Endpoints e = Endpoints::defaults();
    e.api_base = "kept";
    auto r = e.overlay_json(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
    EXPECT_EQ(e.api_base, "kept") << text;
    EXPECT_TRUE(e.host_map.empty()) << text;
  }
}

TEST(Endpoints, EnvironmentFileOverlaysInTheTestBuild) {
  // The results are gathered first and judged only after the variable is unset and the files are
  // removed, so a failed check on them does not leave the variable set for later tests.
  std::string path =
      write_temp(R"({"authBase": "https://auth.qova.test", "hostMap": {"auth.qova.test:443": "127.0.0.1:9"}})");
  ::setenv("QOVA_ENDPOINTS_FILE", path.c_str(), 1);
  auto e = Endpoints::from_environment();
  std::string bad = write_temp(R"({"authBase": 5})");
  ::setenv("QOVA_ENDPOINTS_FILE", bad.c_str(), 1);
  auto refused = Endpoints::from_environment();
  ::setenv("QOVA_ENDPOINTS_FILE", "/nonexistent/endpoints.json", 1);
  auto missing = Endpoints::from_environment();
  // A CA file that is a FIFO (it would block the first request), or absent.
  std::string fifo = path + ".fifo";
  // The name builds on the unique one from mkstemp, so a leftover of another run is unlikely to
  // make mkfifo fail. Opening a FIFO for reading waits for a writer, and none comes here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path is spliced into the JSON unescaped, so it must hold no quote or backslash.
  std::string fifo_ca = write_temp(R"({"caFile": ")" + fifo + R"("})");
  ::setenv("QOVA_ENDPOINTS_FILE", fifo_ca.c_str(), 1);
  auto blocking_ca = Endpoints::from_environment();
  std::string absent_ca = write_temp(R"({"caFile": "/nonexistent/ca.pem"})");
  ::setenv("QOVA_ENDPOINTS_FILE", absent_ca.c_str(), 1);
  auto missing_ca = Endpoints::from_environment();
  std::filesystem::remove(fifo);
  std::filesystem::remove(fifo_ca);
  std::filesystem::remove(absent_ca);
  ::setenv("QOVA_ENDPOINTS_FILE", "", 1);
  // An empty variable must count as unset, not as a file with an empty name; both end in the
  // defaults below.
  auto empty = Endpoints::from_environment();
  ::unsetenv("QOVA_ENDPOINTS_FILE");
  auto unset = Endpoints::from_environment();
  std::filesystem::remove(path);
  std::filesystem::remove(bad);

#if defined(QOVA_TEST_BUILD) && QOVA_TEST_BUILD
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(e->auth_base, "https://auth.qova.test");
  ASSERT_EQ(e->host_map.size(), 1u);
  EXPECT_EQ(e->host_map[0].address_port, 9);
  ASSERT_FALSE(refused.has_value());
  // The message has to name the offending key, so that whoever wrote the file can find it.
  EXPECT_NE(refused.error().message.find("authBase"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(missing.has_value());
  for (const auto* ca : {&blocking_ca, &missing_ca}) {
    ASSERT_FALSE(ca->has_value());
    EXPECT_NE(ca->error().message.find("caFile"), std::string::npos) << ca->error().message;
  }
#else
  // Other builds ignore the variable entirely.
  ASSERT_TRUE(e.has_value());
  // The same file that changed auth_base in the test build must leave the whole value equal to the
  // defaults here.
  EXPECT_EQ(*e, Endpoints::defaults());
  EXPECT_TRUE(refused.has_value());
  EXPECT_TRUE(missing.has_value());
#endif
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Endpoints::defaults());
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, Endpoints::defaults());
}

// The process-wide value is set once, before first use; clients then use
// its CA file and host map. Each case runs in a fresh child process.
class EndpointsProcess : public ::testing::Test {
 protected:
  // In this style gtest starts the test binary anew for each EXPECT_EXIT instead of only forking,
  // so the child begins without an installed value or a first use inherited from tests that ran
  // earlier in the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Checks made in the child do not reach the parent, so each block folds its findings into the exit
// code. The first install must succeed, the second must be refused, and the value read afterwards
// must still be the first one.
TEST_F(EndpointsProcess, InstalledOnceBeforeFirstUse) {
  EXPECT_EXIT(
      {
        Endpoints e = Endpoints::defaults();
        e.api_base = "https://api.qova.test";
        bool first = install_endpoints(e).has_value();
        bool second = install_endpoints(Endpoints::defaults()).has_value();
        bool seen = endpoints().api_base == "https://api.qova.test";
        std::exit(first && !second && seen ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Here a mere read comes first; the later install must fail and leave the address as it was.
  EXPECT_EXIT(
      {
        std::string before = endpoints().api_base;  // first use freezes the defaults
        Endpoints e = Endpoints::defaults();
        e.api_base = "https://changed";
        bool installed = install_endpoints(e).has_value();
        std::exit(!installed && endpoints().api_base == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The exit codes tell the failing step: 2 for the install, 3 for creating the client, 4 for the
// request, 5 for the contrast at the end. That second client is given the host mapping by hand, so
// the name still leads to the peer and the only thing it lacks is the CA; a Tls error is therefore
// the expected kind, not a failed name lookup.
TEST_F(EndpointsProcess, ClientsUseTheInstalledNetworkSettings) {
  EXPECT_EXIT(
      {
        peers::PeerOptions po;
        po.dns_names = {"api.qova.test"};
        auto peer = peers::PeerServer::start(po).value();
        peer->on("GET", "/v1/me", peers::CannedResponse::text(200, "me"));
        Endpoints e = Endpoints::defaults();
        e.ca_file = peer->ca_file();
        e.host_map = {peer->mapping("api.qova.test")};
        if (!install_endpoints(e)) std::exit(2);
        auto client = HttpClient::create();  // default options: endpoint network on
        if (!client) std::exit(3);
        auto r = client->send(Request::get("https://api.qova.test/v1/me"));
        if (!r || r->body != "me") std::exit(4);
        // Without the endpoint network the CA is not trusted.
        ClientOptions off;
        off.use_endpoint_network = false;
        off.host_map = {peer->mapping("api.qova.test")};
        auto plain = HttpClient::create(off)->send(Request::get("https://api.qova.test/v1/me"));
        std::exit(!plain && plain.error().kind == TransferError::Kind::Tls ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qova::net
