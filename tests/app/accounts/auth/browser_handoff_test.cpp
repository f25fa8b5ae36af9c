// Google sign-in through the real system opener: GIO's default handler for
// https is a desktop entry of the test's, whose script is the browser
// (curl following the fake provider's redirect to the loopback port).
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/accounts/auth/auth_fixture.h"
#include "peers/oauth_provider_peer.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/google_sign_in.h"
#include "src/accounts/auth/session_store.h"
#include "src/accounts/oauth/callback_pages.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::auth::auth_test {
namespace {

using namespace std::chrono_literals;

// Puts a fake Google provider behind the endpoints and registers a shell script as the desktop's
// handler for web links. Opening the authorization URL therefore runs the script, which plays the
// user's browser and leaves two files for the test to read.
class BrowserHandoffTest : public AuthPeersFixture {
 protected:
  void SetUp() override {
    AuthPeersFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that call, so without this check the
    // set-up would go on with missing peers.
    if (HasFatalFailure()) return;
    auto g = qova::peers::OAuthProviderPeer::start({});
    ASSERT_TRUE(g) << g.error().message;
    google_ = std::move(*g);
    endpoints_->google_auth_url = google_->authorize_url();
    endpoints_->google_token_url = google_->token_url();
    endpoints_->google_client_secret = "GOCSPX-handoff";
    endpoints_->firebase_idp_url = google_->idp_url();
    // The base SetUp installed the context before these Google endpoints were set, so it is
    // installed again.
    install();

    // GIO reads the XDG folders once per process: one folder serves every
    // run of this test in the process.
    static const qova::testing::TempDir shared("qova-handoff");
    browser_home_ = shared.path();
    // The folder outlives a single run, and files left from an earlier one could satisfy the
    // checks without a browser being started.
    fs::remove(browser_home_ / "opened.txt");
    fs::remove(browser_home_ / "page.html");
    const fs::path data = browser_home_ / "xdg-data";
    const fs::path config = browser_home_ / "xdg-config";
    script_ = browser_home_ / "browser.sh";
    // The %u in the Exec line is replaced by the opened URL, which the script receives as its
    // first argument.
    write_text(data / "applications" / "qova-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script_.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_text(config / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=qova-test-browser.desktop\n"
               "x-scheme-handler/http=qova-test-browser.desktop\n");
    // The script records the URL first, so opened.txt exists even if the request fails. Then curl
    // follows the redirects to the loopback callback and saves the final page. Its limit of 20 s
    // is shorter than the 30 s callback limit set below.
    write_text(script_, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + (browser_home_ / "opened.txt").string() +
                            "'\nexec curl -s -L --max-time 20 --cacert '" + google_->ca_file() + "' -o '" +
                            (browser_home_ / "page.html").string() + "' \"$1\"\n");
    // write_text() creates a plain file; the desktop entry can start the script only once it is
    // executable.
    fs::permissions(script_, fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    BrowserSignInHooks hooks;  // the system opener
    hooks.callback_limit = 30s;
    state_->set_hooks(std::move(hooks));
  }

  void TearDown() override {
    // The provider is null when the base SetUp failed, since this TearDown still runs then.
    if (google_) google_->server().stop();
    AuthPeersFixture::TearDown();
  }

  std::unique_ptr<qova::peers::OAuthProviderPeer> google_;
  fs::path browser_home_;
  fs::path script_;
};

TEST_F(BrowserHandoffTest, TheSystemBrowserCompletesAGoogleSignIn) {
  // The call blocks until the callback has arrived and the tokens are exchanged, so the script
  // must do its part while this thread waits.
  auto result = google_sign_in({"client.apps.example", "fb-web-key"}, false, std::string("handoff"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->uid, "google-user");
  EXPECT_EQ(result->api_key, google_->last_firebase_id_token());
  auto stored = read_native_session(*keychain_);
  // The first test is for a keychain read without error, the second for a session actually being
  // there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->uid, "google-user");
  // The handler got the exact authorization URL, and curl the success page.
  const std::string opened = read_text(browser_home_ / "opened.txt");
  EXPECT_TRUE(opened.starts_with(google_->authorize_url() +
                                 "?client_id=client.apps.example&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << opened;
  const std::string page = oauth::render_callback_html(true, "");
  // The sign-in can return before curl has finished writing the page, hence the wait. Its result
  // is not used: the comparison after it decides, and shows both texts if they differ.
  qova::testing::wait_until([&] { return read_text(browser_home_ / "page.html") == page; });
  EXPECT_EQ(read_text(browser_home_ / "page.html"), page);
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth::auth_test
