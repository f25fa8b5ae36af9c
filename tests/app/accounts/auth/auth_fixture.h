/*
 * Gives each test its own session state, keychain, clock and folders, and joins them into the
 * Context that the auth code works with. SetUp builds the parts, starts the peers if asked, and
 * calls install() last; a test that changes a setting afterwards calls install() again. The
 * keychain, clock and endpoints are shared with the context, while the delays, the bridge hook and
 * the environment are copied at install time. The derived fixtures add running peers and then a
 * command table on top.
 */
#pragma once
// Shared set-up of the auth suites: an in-memory keychain, a settable clock,
// a private config home and, for the suites that talk to peers, a fake
// Firebase and fake production and development auth hosts reached under
// their real-looking names.
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers/auth_host_peer.h"
#include "peers/firebase_peer.h"
#include "peers/peer_server.h"
#include "platform/base/xdg.h"
#include "platform/net/endpoints.h"
#include "platform/os/keychain_memory.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_state.h"
#include "src/accounts/auth/session_store.h"
#include "src/accounts/auth/sign_out.h"
#include "src/accounts/auth/stored_identity_commands.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::auth::auth_test {

namespace fs = std::filesystem;
using qova::os::MemoryKeychain;

inline constexpr std::int64_t kNow = 1'800'000'000;

class AuthFixture : public ::testing::Test {
 protected:
  // Peers start only for suites that ask.
  explicit AuthFixture(bool with_peers = false) : with_peers_(with_peers) {}

  void SetUp() override {
    home_ = tmp_.path();
    config_home_ = home_ / "config";
    keychain_ = std::make_shared<MemoryKeychain>();
    now_->store(kNow);
    endpoints_ = std::make_shared<qova::net::Endpoints>();
    // An ASSERT that fails here leaves only this SetUp, so a derived SetUp that goes on to use the
    // peers has to check for a fatal failure itself.
    if (with_peers_) {
      auto fb = qova::peers::FirebasePeer::start();
      ASSERT_TRUE(fb) << fb.error().message;
      firebase_ = std::move(*fb);
      qova::peers::PeerOptions hosts;
      // One server answers for both names; the host map below directs each name to it.
      hosts.dns_names = {"auth.qova.test", "auth.dev.qova.test"};
      auto ah = qova::peers::PeerServer::start(hosts);
      ASSERT_TRUE(ah) << ah.error().message;
      auth_hosts_ = std::move(*ah);
      endpoints_->firebase_secure_token_url = firebase_->secure_token_url();
      endpoints_->firebase_custom_token_url = firebase_->custom_token_url();
      endpoints_->auth_base = "https://auth.qova.test";
      endpoints_->dev_auth_base = "https://auth.dev.qova.test";
      // A single CA file is set, the fake Firebase's, and it has to cover the auth hosts too.
      endpoints_->ca_file = firebase_->ca_file();
      endpoints_->host_map = {auth_hosts_->mapping("auth.qova.test"), auth_hosts_->mapping("auth.dev.qova.test")};
      auth_host_ = qova::peers::AuthHostPeer::attach(*auth_hosts_, *firebase_);
    }
    install_session_state(state_);
    install();
  }

  void TearDown() override {
    // Revocations of this test end before its peers and state go.
    cancel_pending_revocations(*state_);
    // The wait is bounded, so a revocation that hangs fails the test instead of blocking the
    // suite.
    EXPECT_TRUE(wait_for_revocations(*state_, std::chrono::seconds(10)));
    state_.reset();
    // TearDown also runs after a failed SetUp and in suites without peers, so either server may be
    // null.
    if (firebase_) firebase_->server().stop();
    if (auth_hosts_) auth_hosts_->stop();
  }

  // Re-installs the context after a test changed endpoints_ or env.
  void install() {
    Context c;
    c.keychain = keychain_;
    // The lambda captures this shared pointer rather than the fixture. A test can move time with
    // now_->store() without another install(), and the clock stays valid for as long as a context
    // holds it.
    auto now = now_;
    c.clock = [now] { return now->load(); };
    c.endpoints = endpoints_;
    std::map<std::string, std::string, std::less<>> vars;
    // This is the only variable put in the map, so with the flag set it is empty and offers no
    // HOME to fall back on.
    if (!no_config_dir_) vars["XDG_CONFIG_HOME"] = config_home_.string();
    c.env = qova::base::env_from_map(vars);
    c.revoke_delays = revoke_delays_;
    c.stop_bridge = stop_bridge_;
    state_->set_context(std::move(c));
  }

  // Takes effect at once through install(). Nothing clears the flag again, so it holds for the
  // rest of the test.
  void without_config_dir() {
    no_config_dir_ = true;
    install();
  }

  fs::path sign_in_dir() const { return config_home_ / "ai.tessiro.desktop"; }

  // By default the session has an hour left on the fixture's clock: it expires at 1'800'003'600
  // against a start of 1'800'000'000. Pass a value below kNow for an expired one. The record keeps
  // a fingerprint of the old ID token, not the token itself.
  static NativeSession stored_session(std::string uid = "user-1", std::string refresh = "rt-1",
                                      std::int64_t expires_at = kNow + 3600) {
    NativeSession s;
    s.refresh_token = std::move(refresh);
    s.id_token_fingerprint = id_token_fingerprint("old-id-token");
    s.expires_at = expires_at;
    s.firebase_api_key = "fb-web-key";
    s.uid = std::move(uid);
    return s;
  }

  // A failed save marks the test as failed but returns only from this helper; the test body
  // carries on.
  void store(const NativeSession& s) { ASSERT_TRUE(save_native_session(*keychain_, s)); }
  // Reads the raw keychain entry, so a test can check what was stored without the session decoder
  // in between.
  std::optional<std::string> record() const { return keychain_->peek(kKeychainService, kSessionAccount); }

  // A file that cannot be opened yields "<missing>", which keeps it distinct from an empty file
  // and readable in a failed comparison.
  static std::string read_text(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  // Creates missing parent folders and replaces existing content.
  static void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission and special bits: 0100600 becomes 0600. A
    // failed stat gives 0, so a missing file looks like one with no permissions.
    return st.st_mode & 07777;
  }

  bool with_peers_;
  bool no_config_dir_ = false;
  std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>();  // this test's own
  qova::testing::TempDir tmp_{"qova-auth-test"};
  fs::path home_;
  fs::path config_home_;
  std::shared_ptr<MemoryKeychain> keychain_;
  // Atomic because the clock may be read off the test's thread while a test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(kNow);
  std::shared_ptr<qova::net::Endpoints> endpoints_;
  std::unique_ptr<qova::peers::FirebasePeer> firebase_;
  std::unique_ptr<qova::peers::PeerServer> auth_hosts_;
  std::shared_ptr<qova::peers::AuthHostPeer> auth_host_;  // serves the auth paths on auth_hosts_
  std::vector<std::chrono::milliseconds> revoke_delays_;  // empty: the product schedule
  std::function<void()> stop_bridge_;                     // null: the module's own
};

class AuthPeersFixture : public AuthFixture {
 protected:
  AuthPeersFixture() : AuthFixture(true) {}

  // Sends the production auth host's requests to a closed loopback port,
  // so that they get no answer at once.
  void auth_host_unreachable() {
    endpoints_->auth_base = "https://auth.down.qova.test";
    // The added entry leads port 443 of the new name to port 1 on loopback. The existing entries
    // stay, so the development host still answers.
    endpoints_->host_map.push_back({"auth.down.qova.test", 443, "127.0.0.1", 1});
    install();
  }
};

// Calls the module's command rows as the dispatcher does.
class AuthCommandsFixture : public AuthPeersFixture {
 protected:
  using Json = commands::Json;

  void SetUp() override {
    AuthPeersFixture::SetUp();
    register_commands(table_);
  }
  // Runs the row's body directly on the test's thread, whatever its lane, and as a call from the
  // "main" window. An unknown name becomes an ordinary failure, so a test sees a sentence and not
  // a null row.
  commands::Answer call(const char* name, Json args = Json::object()) {
    const commands::Command* row = table_.find(name);
    if (!row) return qova::base::fail(std::string("no row ") + name);
    return row->body(commands::Call(name, std::move(args), "main"));
  }
  // The answer's JSON, or "failed: <sentence>".
  Json value(const char* name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    if (!a) return Json("failed: " + a.error().message);
    // Only for commands that answer with JSON; another kind of reply makes std::get throw.
    return std::get<Json>(a->value);
  }
  // The failure sentence, or "succeeded".
  std::string failure(const char* name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    return a ? "succeeded" : a.error().message;
  }
  commands::Table table_;
};

}  // namespace qova_desktop_app_lib::auth::auth_test
