#pragma once
// A loopback release download host and product API (one HTTPS peer under
// three names), a minisign key made at test time, an in-memory signed-in
// session, and the release settings that point at all of them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "peers/release_host_peer.h"
#include "platform/base/base64.h"
#include "platform/base/xdg.h"
#include "platform/os/keychain_memory.h"
#include "shell_plugins/support.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_state.h"
#include "src/releases/release_channel/release_channel.h"

namespace qova_desktop_app_lib::release_channel {
// Lets tests break the offer table's lock as a failed holder would.
struct StateTestAccess {
  static void poison(ReleaseChannelState& state) { state.offers_.lock_ignoring_poison().poison(); }
};
}  // namespace qova_desktop_app_lib::release_channel

namespace qova_desktop_app_lib::release_channel::test {

namespace fs = std::filesystem;
using nlohmann::json;
using qova::peers::ReleaseRoute;

inline constexpr const char* kReleaseHost = "releases.qova.test";
inline constexpr const char* kAccessPath = "/admin/me/workspace-release-access";
inline constexpr std::int64_t kNow = 1'800'000'000;

inline std::string manifest_path(const std::string& version) {
  return "/qova-desktop/releases/" + version + "/latest.json";
}

inline json reference(const std::string& version, bool recovery = false) {
  json r = {{"releaseId", version},
            {"version", version},
            {"manifestUrl", std::string("https://") + kReleaseHost + manifest_path(version)}};
  if (recovery) r["recovery"] = true;
  return r;
}

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = qova::peers::make_minisign_key(dir_.path(), "release");
    package_ = qova::peers::make_app_package(dir_.path());
    signature_ = qova::peers::minisign_sign(key_, dir_ / "Qova.app.tar.gz");
    install_dir_ = dir_ / "installed/Qova.app";
    qova_plugin_tests::write_text(install_dir_ / "Contents/MacOS/qova-desktop-app", "old");

    auth::Context c;
    c.keychain = std::make_shared<qova::os::MemoryKeychain>();
    c.clock = [] { return kNow; };
    c.endpoints = std::make_shared<qova::net::Endpoints>();
    // Signed-out paths clear the side files of the user's config folder.
    std::map<std::string, std::string, std::less<>> vars{{"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    c.env = qova::base::env_from_map(vars);
    auth::install_session_state(auth_);
    auth_->set_context(std::move(c));
    sign_in("user-1");

    state_ = std::make_shared<ReleaseChannelState>(settings(install_dir_));
  }

  Settings settings(const fs::path& install_dir) const {
    Settings s;
    s.release_host = kReleaseHost;
    s.api_base = "https://api.qova.test";
    s.dev_api_base = "https://api.dev.qova.test";
    s.http = host_.client();
    s.updater.public_key = key_.setting;
    s.updater.current_version = "0.88.17";
    s.updater.install_dir = install_dir;
    s.updater.http = host_.client();
    return s;
  }

  static void sign_in(const std::string& uid) {
    auth::NativeSession s;
    s.refresh_token = "rt";
    s.id_token = "id-token-of-" + uid;
    s.expires_at = kNow + 3600;
    s.uid = uid;
    auth::session_state().value()->cache(s);
  }
  static void sign_out() { auth::session_state().value()->cache(std::nullopt); }

  // The catalog with `stable` and `alpha` references (null when empty).
  void publish(json stable, json alpha = nullptr, std::uint64_t revision = 7,
               const std::string& path = "/qova-desktop/channels.json") {
    json c = {{"schemaVersion", 1}, {"revision", revision}, {"channels", {{"stable", stable}, {"alpha", alpha}}}};
    host_.set(path, ReleaseRoute{200, c.dump()});
  }

  // A manifest at the release's immutable address naming `manifest_version`
  // and the package at /pkg/<version>.tar.gz, signed with the test key.
  void release(const std::string& version, std::optional<std::string> manifest_version = std::nullopt) {
    json m = {{"version", manifest_version.value_or(version)},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", std::string("https://") + kReleaseHost + "/pkg/" + version + ".tar.gz"},
                  {"signature", qova::base::base64_encode(signature_)}}}}}};
    host_.set(manifest_path(version), ReleaseRoute{200, m.dump()});
    host_.set("/pkg/" + version + ".tar.gz", ReleaseRoute{200, package_});
  }

  void grant_alpha(const std::string& mode = "allowlist", bool eligible = true) {
    host_.set(kAccessPath, ReleaseRoute{200, json{{"mode", mode}, {"eligible", eligible}}.dump()});
  }

  // The id of a fresh stable offer of 0.89.0 for `uid`.
  std::string staged_offer(std::optional<std::string> uid = "user-1") {
    publish(reference("0.89.0"));
    release("0.89.0");
    CheckArgs a;
    a.running_release_id = "0.88.17";
    a.expected_uid = std::move(uid);
    auto r = check(*state_, a);
    EXPECT_TRUE(r) << r.error().message;
    if (!r || (*r)["kind"] != "offer") return "";
    return (*r)["offer"]["id"].get<std::string>();
  }

  bool installed_new() const {
    return qova_plugin_tests::read_file(install_dir_ / "Contents/MacOS/qova-desktop-app") == "#!/bin/sh\necho new\n";
  }

  qova_plugin_tests::TempDir dir_;
  qova::peers::ReleaseHostPeer host_{{kReleaseHost, "api.qova.test", "api.dev.qova.test"}};
  qova::peers::MinisignKey key_;
  std::string package_;
  std::string signature_;
  fs::path install_dir_;
  std::shared_ptr<ReleaseChannelState> state_;
  std::shared_ptr<auth::SessionState> auth_ = std::make_shared<auth::SessionState>();  // this test's own
};

}  // namespace qova_desktop_app_lib::release_channel::test
