// The browser sign-ins against fake providers, Firebase and auth hosts,
// with a recording opener that plays the browser.
#include <future>

#include <gtest/gtest.h>

#include "app/accounts/auth/auth_fixture.h"
#include "app/accounts/auth/browser_player.h"
#include "peers/oauth_provider_peer.h"
#include "src/accounts/auth/apple_sign_in.h"
#include "src/accounts/auth/browser_hooks.h"
#include "src/accounts/auth/google_sign_in.h"
#include "src/accounts/auth/identity_files.h"
#include "src/accounts/auth/microsoft_sign_in.h"
#include "src/accounts/auth/session_store.h"
#include "src/accounts/auth/sso.h"
#include "src/accounts/oauth/callback_pages.h"
#include "src/accounts/oauth/cancel_registry.h"
#include "src/accounts/oauth/pkce.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::auth::auth_test {
namespace {

using namespace std::chrono_literals;
using qova::peers::CannedResponse;
using qova::peers::OAuthProviderPeer;
using qova::peers::RecordedRequest;

// The transport failure test searches the error report for this text, so it must not be something
// a report could contain by chance.
constexpr std::string_view kSecret = "GOCSPX-0123456789abcdefghijklmnopqr";

// Runs a sign-in on the test's thread while opener_ plays the browser on another. The sign-in
// hands its URL to the open_url hook, the browser thread asks the fake provider for it, and then
// carries the 302 to the loopback port on which the sign-in waits. The answers of that port land
// in favicon_ and page_ under mutex_. A test that reads them must first let the browser thread
// end, through page() or opener_.join().
class BrowserSignInTest : public AuthPeersFixture {
 protected:
  void SetUp() override {
    AuthPeersFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto g = OAuthProviderPeer::start({});
    ASSERT_TRUE(g) << g.error().message;
    google_ = std::move(*g);
    // This peer serves Microsoft's own paths. It is not asked for the Firebase step: the identity
    // provider URL set below belongs to the Google peer, which therefore plays Firebase for Google
    // sign-ins.
    auto m = OAuthProviderPeer::start({"/common/oauth2/v2.0/authorize", "/common/oauth2/v2.0/token"});
    ASSERT_TRUE(m) << m.error().message;
    microsoft_ = std::move(*m);
    microsoft_->set_user("ms-user");
    endpoints_->google_auth_url = google_->authorize_url();
    endpoints_->google_token_url = google_->token_url();
    endpoints_->google_client_secret = std::string(kSecret);
    endpoints_->firebase_idp_url = google_->idp_url();
    endpoints_->microsoft_auth_url = microsoft_->authorize_url();
    endpoints_->microsoft_token_url = microsoft_->token_url();
    // The Apple and admin addresses are compared as text and are not contacted: the Apple tests
    // open the page without a browser, and the SSO browser goes straight to the loopback port.
    endpoints_->apple_auth_url = "https://appleid.apple.test/auth/authorize";
    endpoints_->admin_base = "https://admin.qova.test";
    endpoints_->dev_admin_base = "https://admin.dev.qova.test";
    // Comes after the endpoints are filled in. A test that changes one of them later calls
    // install() again before it signs in.
    install();
    // The browser follows the provider's redirect to the loopback server,
    // asking for /favicon.ico first as browsers do.
    opener_.browse = [this](const std::string& url) { follow_provider(url); };
    // Long enough for the exchanges on this machine, and a bound on a wait that nobody ends. Tests
    // that expect the timeout set a shorter limit.
    hooks(5s);
  }

  // The browser threads are joined first, because they use the servers and write to members of the
  // fixture. The peers are checked for null since SetUp may have returned before it created them.
  void TearDown() override {
    opener_.join();
    if (google_) google_->server().stop();
    if (microsoft_) microsoft_->server().stop();
    AuthPeersFixture::TearDown();
  }

  // Replaces the whole set of hooks, so it has to be called before the sign-in that should see the
  // new limit. The callbacks capture `this` and count or record what the sign-in does to the
  // outside.
  void hooks(std::chrono::milliseconds limit) {
    BrowserSignInHooks h;
    h.open_url = [this](std::string_view url) { return opener_.open(url); };
    h.focus_main_window = [this] { ++focused_; };
    h.report_error = [this](std::string_view m) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(m);
    };
    h.callback_limit = limit;
    state_->set_hooks(std::move(h));
  }

  // Runs on the opener's thread. The client hands back the 302 instead of following it, because
  // the loopback requests must go through the raw client to keep the answer byte for byte.
  void follow_provider(const std::string& url) {
    auto client = qova::net::HttpClient::create(google_->server().client_options()).value();
    auto reply = client.send(qova::net::Request::get(url));
    // Without a redirect the loopback port is never called, and the sign-in ends at its time
    // limit.
    if (!reply || reply->status != 302) return;
    const std::string location = reply->header("location").value_or("");
    const std::uint16_t port = port_of(location);
    // Held over both exchanges, so a reader sees either none or both of the answers. The
    // report_error hook takes the same lock and waits as long.
    std::lock_guard lock(mutex_);
    // Must come before the redirect: the callback ends the wait, and after it there would be no
    // server left to answer this request.
    favicon_ = loopback_exchange(port, get_request("/favicon.ico"));
    auto parsed = qova::net::parse_url(location).value();
    page_ = loopback_exchange(port, get_request(parsed.path_and_query()));
  }

  // Joins before it locks. The browser thread needs mutex_ to store the page, so joining with the
  // lock held would leave both waiting for each other.
  std::string page() {
    opener_.join();
    std::lock_guard lock(mutex_);
    return page_;
  }

  // Returns the first match as a pointer into the caller's vector, or null. Callers keep the copy
  // from requests() in a named variable for as long as they use the pointer, and assert that it is
  // not null.
  static const RecordedRequest* find(const std::vector<RecordedRequest>& requests, std::string_view path) {
    for (const auto& r : requests)
      if (r.path == path) return &r;
    return nullptr;
  }

  std::unique_ptr<OAuthProviderPeer> google_;
  std::unique_ptr<OAuthProviderPeer> microsoft_;
  // Its threads write to members declared below, and those are destroyed before it. The join in
  // its destructor would come too late for them, so TearDown has to join.
  RecordingOpener opener_;
  // Atomic because a sign-in started with std::async calls the focus hook from its own thread.
  std::atomic<int> focused_{0};
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::string favicon_;
  std::string page_;
};

const GoogleConfig kGoogle{"google-client.apps.example", "fb-web-key"};
const MicrosoftConfig kMicrosoft{"ms-client-id", "fb-web-key"};

// ---- Google

TEST_F(BrowserSignInTest, GoogleSignInStoresTheSessionAndResolvesWithItsKey) {
  // These fields are added to the Firebase answer; the e-mail is expected in the store below.
  google_->set_idp_extra({{"email", "ada@example.com"}, {"photoUrl", "https://img.example/ada.png"}});
  auto result = google_sign_in(kGoogle, false, std::string("google-attempt"));
  ASSERT_TRUE(result) << result.error().message;
  // Compared as text so that the order of the fields counts too. The `apiKey` field carries the
  // Firebase ID token of the user, not the web key from the config.
  EXPECT_EQ(result->to_json().dump(),
            nlohmann::ordered_json({{"apiKey", google_->last_firebase_id_token()}, {"uid", "google-user"}}).dump());
  // Two levels: the outer value tells whether the keychain could be read, the inner one whether it
  // holds a session.
  auto stored = read_native_session(*keychain_);
  ASSERT_TRUE(stored && *stored) << "a session is in the keychain";
  EXPECT_EQ((*stored)->uid, "google-user");
  EXPECT_EQ(read_email(), "ada@example.com");
  EXPECT_EQ(focused_.load(), 1);
  // page() joins the browser thread, which is what makes the unlocked read of favicon_ on the next
  // line valid.
  EXPECT_EQ(page(), oauth::callback_http_response(oauth::render_callback_html(true, "")));
  EXPECT_EQ(favicon_, oauth::kNotFoundResponse) << "the favicon request got the 404 and the wait went on";
  EXPECT_EQ(oauth::sign_in_cancels().registered_count(), 0u) << "the slot was released";

  // What went to the browser and to the provider.
  ASSERT_EQ(opener_.urls().size(), 1u);
  const std::string url = opener_.urls()[0];
  // Port, challenge and state are chosen anew for an attempt, so they are read back from the URL
  // and put into the expected text. Everything around them is then compared exactly.
  const std::uint16_t port = port_of(*query_value(url, "redirect_uri"));
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port);
  const std::string challenge = *query_value(url, "code_challenge");
  const std::string state = *query_value(url, "state");
  // Base64url without padding turns 32 bytes, or 256 bits, into 43 characters of 6 bits each, the
  // last one partly filled.
  EXPECT_EQ(state.size(), 43u) << "a random state of 32 bytes";
  // Fixes the order of the parameters and the encoding as well: a space in the scope is %20, not a
  // plus sign.
  EXPECT_EQ(
      url, google_->authorize_url() + "?client_id=google-client.apps.example&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
               std::to_string(port) + "&response_type=code&scope=openid%20email%20profile&code_challenge=" + challenge +
               "&code_challenge_method=S256&access_type=offline&prompt=select_account&state=" + state);
  auto requests = google_->server().requests();
  const RecordedRequest* token = find(requests, "/token");
  ASSERT_NE(token, nullptr);
  auto form = token->form();
  // The fields are checked by position, in alphabetical order of their names, and the count rules
  // out any extra one.
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"client_id", kGoogle.client_id}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"client_secret", std::string(kSecret)}));
  EXPECT_EQ(form[2].first, "code");
  EXPECT_EQ(form[3].first, "code_verifier");
  // Ties the two halves of PKCE together: hashing the verifier sent to the token endpoint must
  // give the challenge that went through the browser.
  EXPECT_EQ(oauth::code_challenge(form[3].second), challenge);
  EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  // The token request repeats the redirect URI of the authorize URL, port included; OAuth
  // providers compare the two.
  EXPECT_EQ(form[5], (std::pair<std::string, std::string>{"redirect_uri", redirect}));
  const RecordedRequest* idp = find(requests, "/v1/accounts:signInWithIdp");
  ASSERT_NE(idp, nullptr);
  EXPECT_EQ(idp->query, "key=fb-web-key");
  // The provider's ID token travels as form text inside a JSON string, so postBody is one value
  // with its own `&` and `=`.
  EXPECT_EQ(idp->body, nlohmann::ordered_json(
                           {{"postBody", "id_token=" + google_->last_provider_id_token() + "&providerId=google.com"},
                            {"requestUri", "http://localhost"},
                            {"returnIdpCredential", true},
                            {"returnSecureToken", true}})
                           .dump());
  // The profile was fetched from the product auth host.
  auto host_requests = auth_hosts_->requests();
  const RecordedRequest* profile = find(host_requests, "/profile");
  ASSERT_NE(profile, nullptr);
  // One fake server answers for the product and the development host, so the Host header is what
  // tells which of them was meant.
  EXPECT_EQ(profile->header("host"), "auth.qova.test");
}

TEST_F(BrowserSignInTest, GoogleWithDevStoresAgainstTheDevelopmentHostAndWithoutEmptyIdentity) {
  // Firebase may send empty strings here. They count as absent: read_email() must give no value,
  // not an empty address.
  google_->set_idp_extra({{"email", ""}, {"photoUrl", ""}});
  auto result = google_sign_in(kGoogle, true, std::nullopt);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(read_email(), std::nullopt);
  auto host_requests = auth_hosts_->requests();
  const RecordedRequest* profile = find(host_requests, "/profile");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->header("host"), "auth.dev.qova.test");
}

TEST_F(BrowserSignInTest, GoogleFailuresGiveTheirSentencesAndStoreNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;
  };
  // The cases follow the flow from the redirect over the token exchange to Firebase. A refused
  // request quotes the answer's body in the sentence, while a 200 with unusable content gets a
  // fixed sentence. A number in place of the ID token is treated like a missing one.
  const std::vector<Case> cases = {
      {"provider error", [&] { google_->set_redirect_query("error=access_denied"); },
       "Sign-in was cancelled or failed: access_denied"},
      {"token 400", [&] { google_->answer_next_token(CannedResponse::json(400, R"({"error":"invalid_grant"})")); },
       R"(Google token exchange failed: {"error":"invalid_grant"})"},
      {"token not JSON", [&] { google_->answer_next_token(CannedResponse::text(200, "<html>")); },
       "Unexpected response from Google."},
      {"no id_token", [&] { google_->answer_next_token(CannedResponse::json(200, R"({"access_token":"a"})")); },
       "Google didn't return an ID token."},
      {"numeric id_token", [&] { google_->answer_next_token(CannedResponse::json(200, R"({"id_token":7})")); },
       "Google didn't return an ID token."},
      {"firebase 400", [&] { google_->answer_next_idp(CannedResponse::json(400, R"({"error":"x"})")); },
       R"(Firebase sign-in failed: {"error":"x"})"},
      {"firebase not JSON", [&] { google_->answer_next_idp(CannedResponse::text(200, "nope")); },
       "Unexpected response from Firebase."},
      {"firebase without user", [&] { google_->answer_next_idp(CannedResponse::json(200, R"({"idToken":"t"})")); },
       "Firebase didn't return a user id."},
  };
  for (const auto& c : cases) {
    // Puts the redirect back to normal, so that the provider error of the first case does not stop
    // the later ones before they reach the token exchange.
    google_->set_redirect_query(std::nullopt);
    c.arrange();
    auto result = google_sign_in(kGoogle, false, std::string("google-fail"));
    // Ends this case's browser thread before the next case changes what the provider answers.
    opener_.join();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.sentence) << c.name;
    // Storing and focusing belong to a completed sign-in, so a failure at any of these steps must
    // leave both undone.
    EXPECT_EQ(record(), std::nullopt) << c.name;
    EXPECT_EQ(focused_.load(), 0) << c.name;
  }
  // The provider error showed the failure page; a token refusal came after
  // the success page.
  EXPECT_EQ(oauth::sign_in_cancels().registered_count(), 0u);
}

TEST_F(BrowserSignInTest, GoogleTransportFailureIsReportedAndNamesGoogle) {
  // Nothing is expected to listen on this port, so the connection itself fails and there is no
  // HTTP status to report. The authorize step still uses the fake provider and succeeds.
  endpoints_->google_token_url = "https://127.0.0.1:1/token";
  install();
  auto result = google_sign_in(kGoogle, false, std::nullopt);
  ASSERT_FALSE(result);
  // The part in the parentheses is the transport's own wording and may vary by system, so just the
  // text around it is fixed.
  EXPECT_TRUE(result.error().message.starts_with("Couldn't reach Google (")) << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with("). Check your connection and try again.")) << result.error().message;
  std::lock_guard lock(mutex_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_TRUE(reports_[0].starts_with("google token exchange transport error: ")) << reports_[0];
  // The failed request carried the client secret in its form. The report may describe the failure
  // but must not repeat the secret.
  EXPECT_EQ(reports_[0].find(kSecret), std::string::npos);
}

TEST_F(BrowserSignInTest, UnconfiguredSignInsOpenNothing) {
  struct Case {
    std::function<qova::base::Result<void>()> run;
    std::string sentence;
  };
  // The sign-ins return different result types. Dropping the value and keeping the error lets them
  // share one table.
  auto as_void = [](auto r) -> qova::base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Either value being empty is enough to refuse. For SSO the address is what is checked:
  // "no-domain" has no `@` and so yields no domain.
  const std::vector<Case> cases = {
      {[&] {
         return as_void(google_sign_in({"", "fb-web-key"}, false, std::nullopt));
       },
       "Google sign-in isn't configured yet. Add the Google client ID and Firebase key."},
      {[&] {
         return as_void(google_sign_in({"id", ""}, false, std::nullopt));
       },
       "Google sign-in isn't configured yet. Add the Google client ID and Firebase key."},
      {[&] {
         return as_void(microsoft_sign_in({"", "fb-web-key"}, false, std::nullopt));
       },
       "Microsoft sign-in isn't configured yet. Add the Microsoft client ID and Firebase key."},
      {[&] {
         return as_void(microsoft_sign_in({"id", ""}, false, std::nullopt));
       },
       "Microsoft sign-in isn't configured yet. Add the Microsoft client ID and Firebase key."},
      {[&] { return apple_sign_in({""}, false); }, "Apple sign-in isn't configured yet. Add the Apple Services ID."},
      {[&] { return as_void(sso_sign_in("no-domain", "fb-web-key", false, std::string("x"))); },
       "Enter your work email to continue with SSO."},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.sentence);
  }
  // The refusal has to come before any side effect: no page opened, no request to the auth host
  // and no slot left in the registry.
  EXPECT_TRUE(opener_.urls().empty());
  EXPECT_EQ(auth_hosts_->request_count(), 0u);
  EXPECT_EQ(oauth::sign_in_cancels().registered_count(), 0u);
}

TEST_F(BrowserSignInTest, ABrowserThatCannotOpenClosesTheListenerAndReleasesTheSlot) {
  // The opener records the URL before it refuses, which is why the port can still be read from it
  // below.
  opener_.refuse = "No application is set up to open the link.";
  auto r = google_sign_in(kGoogle, false, std::string("refused"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't open the browser: No application is set up to open the link.");
  // -1 means the connection was refused, so the listener is gone although no callback ever came.
  EXPECT_EQ(connect_loopback(port_of(*query_value(opener_.urls().at(0), "redirect_uri"))), -1);
  EXPECT_EQ(oauth::sign_in_cancels().registered_count(), 0u);
}

TEST_F(BrowserSignInTest, CancellingTheAttemptEndsTheWaitAndAfterTheCodeItNoLongerCounts) {
  // A browser that never comes back: the cancel ends the wait.
  opener_.browse = nullptr;
  // The sign-in blocks until its wait ends, so it runs on a second thread while this one cancels
  // it.
  auto pending =
      std::async(std::launch::async, [] { return google_sign_in(kGoogle, false, std::string("cancel-me")); });
  // A recorded URL shows that the attempt has reached the browser step. Cancelling earlier could
  // find no attempt under this id and answer false.
  ASSERT_TRUE(qova::testing::wait_until([&] { return !opener_.urls().empty(); }));
  EXPECT_TRUE(oauth::sign_in_cancels().cancel("cancel-me"));
  // One second is well below the callback limit of 5 s, so returning in this time is due to the
  // cancel and not to the timeout.
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Sign-in cancelled.");
  EXPECT_EQ(connect_loopback(port_of(*query_value(opener_.urls().at(0), "redirect_uri"))), -1);

  // A cancel after the code has arrived answers false; the sign-in completes.
  google_->answer_next_token(CannedResponse::delayed(
      300ms, CannedResponse::json(200, R"({"id_token":"unused"})")));  // holds the flow in the exchange
  google_->set_user("late-cancel");
  // The first half switched the browser off; this attempt needs its code delivered.
  opener_.browse = [this](const std::string& url) { follow_provider(url); };
  auto late = std::async(std::launch::async, [] { return google_sign_in(kGoogle, false, std::string("late")); });
  ASSERT_TRUE(google_->server().wait_for_requests(google_->server().request_count() + 2, 5s));  // authorize + token
  // The delayed token answer keeps the sign-in in the exchange at this point. Its wait is already
  // over, so there is nothing left to cancel.
  EXPECT_FALSE(oauth::sign_in_cancels().cancel("late"));
  auto done = late.get();
  ASSERT_FALSE(done);
  // The fake Firebase refuses the ID token `unused`. That error serves as the proof here, since a
  // cancel that took effect would have given "Sign-in cancelled." instead.
  EXPECT_EQ(done.error().message, R"(Firebase sign-in failed: {"error":{"message":"INVALID_IDP_RESPONSE"}})")
      << "the flow went on to Firebase after the late cancel";
}

TEST_F(BrowserSignInTest, OnlyTheRedirectWithTheAttemptsStateEndsAGoogleOrMicrosoftWait) {
  // Microsoft sign-ins get a token from the auth host and trade it at Firebase, so both fakes must
  // know the same token. The Google run does not use it.
  firebase_->add_custom_token("ms-sign-in-token", "ms-user");
  auth_hosts_->on("POST", "/auth/oauth", CannedResponse::json(200, R"({"signInToken":"ms-sign-in-token"})"));
  struct Case {
    const char* name;
    OAuthProviderPeer* provider;
    std::function<qova::base::Result<AuthResult>()> run;
  };
  const Case cases[] = {
      {"google", google_.get(), [] { return google_sign_in(kGoogle, false, std::string("stray-g")); }},
      {"microsoft", microsoft_.get(), [] { return microsoft_sign_in(kMicrosoft, false, std::string("stray-m")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Another local process calls the port first, with its own text and no
    // state or a wrong one; then the browser comes back from the provider.
    std::vector<std::string> strays;
    // Writes to `strays` by reference from the browser thread, so the vector may be read once
    // page() has joined that thread.
    opener_.browse = [&, provider = c.provider](const std::string& url) {
      const std::uint16_t port = port_of(*query_value(url, "redirect_uri"));
      // Covers a missing, a wrong and an empty state, for errors as well as codes. The empty one
      // matters because it must not pass as "no state to compare".
      for (const char* q : {"/?error=Your%20account%20is%20locked", "/?error=locked&state=wrong",
                            "/?code=forged&state=", "/?code=forged"})
        strays.push_back(loopback_exchange(port, get_request(q)));
      auto client = qova::net::HttpClient::create(provider->server().client_options()).value();
      auto reply = client.send(qova::net::Request::get(url));
      if (!reply || reply->status != 302) return;
      auto location = qova::net::parse_url(*reply->header("location")).value();
      std::lock_guard lock(mutex_);
      page_ = loopback_exchange(*location.port, get_request(location.path_and_query()));
    };
    auto result = c.run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(page(), oauth::callback_http_response(oauth::render_callback_html(true, "")));
    // A stray request gets the same 404 as an unknown path, and its text reaches neither the page
    // nor the result.
    for (const auto& answer : strays) EXPECT_EQ(answer, oauth::kNotFoundResponse);
    // The code the provider redirected with is the one exchanged.
    auto requests = c.provider->server().requests();
    const RecordedRequest* token = nullptr;
    // Keeps the last match. Comparing the end of the path finds both "/token" and
    // "/common/oauth2/v2.0/token".
    for (const auto& r : requests)
      if (r.method == "POST" && r.path.ends_with("/token")) token = &r;
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->body.find("forged"), std::string::npos);
  }
}

TEST_F(BrowserSignInTest, TheWaitTimesOutAtTheLimit) {
  // With no browser to call the port, the limit is the only thing that ends this wait, so it is
  // cut to keep the test short.
  hooks(300ms);
  opener_.browse = nullptr;
  auto r = google_sign_in(kGoogle, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed out waiting for sign-in.");
}

// ---- Microsoft

TEST_F(BrowserSignInTest, MicrosoftSignInGoesThroughTheAuthHostAndFirebase) {
  firebase_->add_custom_token("ms-sign-in-token", "ms-user");
  // Here the token sits inside `data`. The table of host answers further down has it at the top
  // level, and both forms are accepted.
  auth_hosts_->on("POST", "/auth/oauth", CannedResponse::json(200, R"({"data":{"signInToken":"ms-sign-in-token"}})"));
  // Differs from follow_provider in taking its client options from the Microsoft peer and in
  // skipping the favicon request.
  opener_.browse = [this](const std::string& url) {
    auto client = qova::net::HttpClient::create(microsoft_->server().client_options()).value();
    auto reply = client.send(qova::net::Request::get(url));
    if (!reply || reply->status != 302) return;
    auto location = qova::net::parse_url(*reply->header("location")).value();
    std::lock_guard lock(mutex_);
    page_ = loopback_exchange(*location.port, get_request(location.path_and_query()));
  };
  auto result = microsoft_sign_in(kMicrosoft, true, std::string("ms-attempt"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->uid, "ms-user");
  // As with Google, api_key holds the user's Firebase ID token.
  EXPECT_EQ(result->api_key, firebase_->last_id_token());
  EXPECT_EQ(focused_.load(), 1);
  EXPECT_EQ(page(), oauth::callback_http_response(oauth::render_callback_html(true, "")));

  const std::string url = opener_.urls().at(0);
  const std::string port = std::to_string(port_of(*query_value(url, "redirect_uri")));
  // response_mode=query makes the provider put the code into the redirect's query string, where a
  // plain GET carries it to the loopback server.
  EXPECT_EQ(url, microsoft_->authorize_url() + "?client_id=ms-client-id&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                     "&response_type=code&response_mode=query&scope=openid%20email%20profile&code_challenge=" +
                     *query_value(url, "code_challenge") +
                     "&code_challenge_method=S256&prompt=select_account&state=" + *query_value(url, "state"));
  EXPECT_EQ(query_value(url, "state")->size(), 43u);
  auto requests = microsoft_->server().requests();
  const RecordedRequest* token = find(requests, "/common/oauth2/v2.0/token");
  ASSERT_NE(token, nullptr);
  std::vector<std::string> names;
  for (auto& [k, v] : token->form()) names.push_back(k);
  // The names come in alphabetical order again, this time with `scope` and without a client
  // secret. The code verifier is what ties this exchange to the attempt.
  EXPECT_EQ(names,
            (std::vector<std::string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri", "scope"}));
  EXPECT_EQ(token->body.find("client_secret"), std::string::npos);

  auto host_requests = auth_hosts_->requests();
  const RecordedRequest* oauth = find(host_requests, "/auth/oauth");
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->header("host"), "auth.dev.qova.test");
  // Microsoft's ID token goes to the auth host and not to Firebase; what Firebase gets is the
  // token the host returns for it.
  EXPECT_EQ(oauth->body,
            nlohmann::ordered_json({{"providerId", "microsoft.com"}, {"idToken", microsoft_->last_provider_id_token()}})
                .dump());
  // The header is sent with the SSO handoff exchange but not with this request.
  EXPECT_FALSE(oauth->has_header("x-qova-client"));
  EXPECT_EQ(read_email(), std::nullopt) << "no e-mail is handed to the store";
}

TEST_F(BrowserSignInTest, MicrosoftProductHostAnswersGiveTheirSentences) {
  // "bad" is deliberately not registered: with both fields present the sign-in succeeds only if
  // `signInToken` is preferred over `token`.
  firebase_->add_custom_token("tok-a", "ms-user");
  firebase_->add_custom_token("tok-b", "ms-user");
  struct Case {
    CannedResponse reply;
    std::string outcome;  // "ok" or the sentence
  };
  // The status decides first, then whether the body is JSON, then the type of the token. An empty
  // `token` is not treated as missing: it gets a different sentence from the number in
  // `signInToken`.
  const std::vector<Case> cases = {
      {CannedResponse::status_only(403), "Microsoft sign-in failed. Try again."},
      {CannedResponse::status_only(503), "Qova is having trouble right now. Try again in a moment."},
      {CannedResponse::status_only(429), "Too many attempts. Wait a minute and try again."},
      {CannedResponse::text(200, "not json"), "Sign-in failed \u2014 unexpected response from Qova."},
      {CannedResponse::json(200, R"({"signInToken":5})"), "Sign-in failed \u2014 Qova didn't return a token."},
      {CannedResponse::json(200, R"({"signInToken":"tok-a","token":"bad"})"), "ok"},
      {CannedResponse::json(200, R"({"token":"tok-b"})"), "ok"},
      {CannedResponse::json(200, R"({"token":""})"), "Sign-in failed. Try again."},
  };
  opener_.browse = [this](const std::string& url) {
    auto client = qova::net::HttpClient::create(microsoft_->server().client_options()).value();
    auto reply = client.send(qova::net::Request::get(url));
    if (!reply || reply->status != 302) return;
    auto location = qova::net::parse_url(*reply->header("location")).value();
    loopback_exchange(*location.port, get_request(location.path_and_query()));
  };
  for (const auto& c : cases) {
    // One queued answer serves one sign-in, so a case must make exactly one request to the auth
    // host.
    auth_hosts_->enqueue(c.reply);
    auto r = microsoft_sign_in(kMicrosoft, false, std::nullopt);
    opener_.join();
    if (c.outcome == "ok") {
      // The message is streamed only when the check fails, so r.error() is not touched on a
      // successful result.
      EXPECT_TRUE(r) << c.reply.body << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.reply.body;
      EXPECT_EQ(r.error().message, c.outcome) << c.reply.body;
    }
  }
}

// ---- Apple

TEST_F(BrowserSignInTest, AppleAsksForAStateAndOpensApplesPage) {
  // The slash and the space show that the state is encoded on its way into the URL: "st/1 x"
  // becomes st%2F1%20x.
  auth_hosts_->on("POST", "/auth/apple/state", CannedResponse::json(200, R"({"state":"st/1 x"})"));
  // No browser is needed, because apple_sign_in returns once the page is open. Apple's redirect
  // goes to the auth host and not to a loopback port.
  opener_.browse = nullptr;
  for (bool dev : {false, true}) {
    auto r = apple_sign_in({"ai.qova.signin"}, dev);
    ASSERT_TRUE(r) << r.error().message;
  }
  auto urls = opener_.urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(
      urls[0],
      "https://appleid.apple.test/auth/authorize?client_id=ai.qova.signin&redirect_uri=https%3A%2F%2Fauth.qova.test%2F"
      "auth%2Fapple%2Fcallback&response_type=code&response_mode=form_post&scope=name%20email&state=st%2F1%20x");
  // The development flag changes the host in the redirect URI, and below also the host that is
  // asked for the state. Apple's own address stays the same.
  EXPECT_EQ(urls[1],
            "https://appleid.apple.test/auth/"
            "authorize?client_id=ai.qova.signin&redirect_uri=https%3A%2F%2Fauth.dev.qova.test%2F"
            "auth%2Fapple%2Fcallback&response_type=code&response_mode=form_post&scope=name%20email&state=st%2F1%20x");
  auto requests = auth_hosts_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("host"), "auth.qova.test");
  EXPECT_EQ(requests[1].header("host"), "auth.dev.qova.test");
  EXPECT_TRUE(requests[0].body.empty());
  // Success here means that the page was opened, not that anyone has signed in, so the window is
  // not brought forward.
  EXPECT_EQ(focused_.load(), 0);
}

TEST_F(BrowserSignInTest, AppleStateAnswersGiveTheirSentences) {
  opener_.browse = nullptr;
  // An empty sentence stands for success. A state of the wrong type is refused, while an empty
  // string is of the right type and passes.
  const std::vector<std::pair<CannedResponse, std::string>> cases = {
      {CannedResponse::status_only(503), "Qova is having trouble right now. Try again in a moment."},
      {CannedResponse::status_only(400), "Apple sign-in couldn't start. Try again."},
      {CannedResponse::text(200, "{"), "Sign-in failed \u2014 unexpected response from Qova."},
      {CannedResponse::json(200, R"({"state":1})"), "Sign-in failed \u2014 Qova didn't return a state."},
      {CannedResponse::json(200, R"({"state":""})"), ""},
  };
  for (const auto& [reply, sentence] : cases) {
    auth_hosts_->enqueue(reply);
    auto r = apple_sign_in({"svc"}, false);
    if (sentence.empty()) {
      EXPECT_TRUE(r);
      // The opener keeps the URLs of earlier calls, so the one just opened is the last.
      EXPECT_TRUE(opener_.urls().back().ends_with("&state=")) << "an empty state is used";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, sentence);
    }
  }
  // Done after the table because the host answers nothing from here on. A failed connection has
  // its own sentence, apart from those for bad answers.
  auth_hosts_->stop();
  auto r = apple_sign_in({"svc"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't reach Qova. Check your connection and try again.");
}

// ---- single sign-on

TEST(SsoDomain, TakesTheTrimmedLowerCasedDomainAfterTheLastAt) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Ada@Example.COM \t", "example.com"}, {"\u3000ada@example.com\u00A0", "example.com"},
      {"a@b@corp.example", "corp.example"},    {"ada@example.", "example."},
      {"ada@-example.com", "-example.com"},    {"ada@..", ".."},
      {"@example.com", std::nullopt},          {"ada@", std::nullopt},
      {"ada.example.com", std::nullopt},       {"ada@localhost", std::nullopt},
      {"ada@ex_ample.com", std::nullopt},      {"ada@exämple.com", std::nullopt},
      {"ada@exa mple.com", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [email, domain] : cases) EXPECT_EQ(sso_domain_of(email), domain) << email;
}

TEST_F(BrowserSignInTest, SsoDiscoverAsksForTheDomainAndReadsOnlyATrueSso) {
  // The answer is true for a successful status with the JSON value true. The string "true", the
  // number 1, a body that is not JSON and a 404 with a true value all mean no SSO, and none of
  // them is an error.
  const std::vector<std::pair<CannedResponse, bool>> cases = {
      {CannedResponse::json(200, R"({"sso":true,"provider":"okta"})"), true},
      {CannedResponse::json(200, R"({"sso":"true"})"), false},
      {CannedResponse::json(200, R"({"sso":1})"), false},
      {CannedResponse::json(200, R"({})"), false},
      {CannedResponse::text(200, "yes"), false},
      {CannedResponse::json(404, R"({"sso":true})"), false},
  };
  for (const auto& [reply, expected] : cases) {
    auth_hosts_->enqueue(reply);
    // Spaces and capitals are removed before the request, so the host is asked for corp.example;
    // the part before the `@` is not sent.
    auto r = sso_discover(" Ada@Corp.Example ", false);
    ASSERT_TRUE(r) << reply.body;
    EXPECT_EQ(*r, expected) << reply.body;
  }
  auto requests = auth_hosts_->requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/sso/discover");
  EXPECT_EQ(requests[0].query, "domain=corp.example");

  auto none = sso_discover("nobody", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(auth_hosts_->request_count(), cases.size()) << "no request without a domain";

  // An unreachable host is an error, unlike the bad answers above: it says nothing about whether
  // the domain has SSO.
  auth_hosts_->stop();
  auto offline = sso_discover("ada@corp.example", true);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "Couldn't reach Qova. Check your connection and try again.");
}

// Replaces the browser for SSO, whose URL carries the port and the state as parameters of their
// own instead of a redirect URI. No admin page is fetched; the browser thread plays its redirect
// directly.
class SsoSignInTest : public BrowserSignInTest {
 protected:
  // The admin host's page signs the user in and redirects with the state,
  // after a stray request with a wrong state.
  void SetUp() override {
    // The base SetUp installs its own browser, so this one has to be set after it.
    BrowserSignInTest::SetUp();
    opener_.browse = [this](const std::string& url) {
      const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(*query_value(url, "port")));
      const std::string state = *query_value(url, "state");
      std::lock_guard lock(mutex_);
      // favicon_ holds the answer to the stray request in these tests.
      favicon_ = loopback_exchange(port, get_request("/?code=stray&state=wrong"));
      page_ = loopback_exchange(port, get_request("/?code=handoff-1&state=" + state));
    };
  }
};

TEST_F(SsoSignInTest, SignsInWithTheHandoffCodeAndStoresTheSession) {
  firebase_->add_custom_token("sso-custom", "sso-user");
  // The code from the redirect is traded here for a custom token, which Firebase then turns into
  // the session of sso-user.
  auth_hosts_->on("POST", "/auth/handoff/exchange", CannedResponse::json(200, R"({"token":"sso-custom"})"));
  auto result = sso_sign_in("Ada@Corp.Example", "fb-web-key", false, std::string("sso-attempt"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->uid, "sso-user");
  EXPECT_EQ(focused_.load(), 1);
  EXPECT_EQ(favicon_, oauth::kNotFoundResponse) << "the wrong state got the 404";
  EXPECT_EQ(page(), oauth::callback_http_response(oauth::render_callback_html(true, "")));

  const std::string url = opener_.urls().at(0);
  const std::string state = *query_value(url, "state");
  EXPECT_EQ(state.size(), 43u);
  // The admin page learns just the domain, the port and the state; the full address is not passed
  // to it.
  EXPECT_EQ(url, "https://admin.qova.test/sso/desktop?domain=corp.example&port=" + *query_value(url, "port") +
                     "&state=" + state);
  auto requests = auth_hosts_->requests();
  const RecordedRequest* exchange = find(requests, "/auth/handoff/exchange");
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->header("x-qova-client"), "desktop/0.88.17");
  // Compared as exact text: the handoff code arrives unchanged from the callback, together with a
  // fixed audience.
  EXPECT_EQ(exchange->body, R"({"code":"handoff-1","audience":"admin"})");
  EXPECT_EQ(exchange->body.find("Ada"), std::string::npos);
  EXPECT_EQ(oauth::sign_in_cancels().registered_count(), 0u);
}

TEST_F(SsoSignInTest, ExchangeAnswersGiveTheirSentencesAndLeaveTheWindowAlone) {
  // By this step the browser has already delivered a valid code, so these failures come from the
  // exchange alone. A 401 is explained as an expired handoff.
  const std::vector<std::pair<CannedResponse, std::string>> cases = {
      {CannedResponse::status_only(429), "Too many attempts. Wait a minute and try again."},
      {CannedResponse::status_only(401), "Your company sign-in expired before it reached the app. Try again."},
      {CannedResponse::text(200, "<"), "Sign-in failed \u2014 unexpected response from Qova."},
      {CannedResponse::json(200, R"({"token":12})"), "Sign-in failed \u2014 Qova didn't return a token."},
  };
  for (const auto& [reply, sentence] : cases) {
    auth_hosts_->enqueue(reply);
    auto r = sso_sign_in("ada@corp.example", "fb-web-key", true, std::nullopt);
    opener_.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, sentence);
  }
  // An empty Firebase key is not refused up front: the flow reaches Firebase.
  auth_hosts_->enqueue(CannedResponse::json(200, R"({"token":"t"})"));
  auto r = sso_sign_in("ada@corp.example", "", true, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Firebase sign-in isn't configured yet.");
  // Covers all the runs above: a callback that arrived is not enough to focus the window or store
  // a session.
  EXPECT_EQ(focused_.load(), 0);
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(SsoSignInTest, OnlyTheRightStateEndsTheWaitElseItTimesOut) {
  // The browser below never sends the right state, so the wait runs to the limit; half a second
  // leaves room for its one request.
  hooks(500ms);
  opener_.browse = [this](const std::string& url) {
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(*query_value(url, "port")));
    std::lock_guard lock(mutex_);
    favicon_ = loopback_exchange(port, get_request("/?error=access_denied"));
  };
  auto r = sso_sign_in("ada@corp.example", "fb-web-key", false, std::nullopt);
  ASSERT_FALSE(r);
  // Had the error been accepted, the sign-in would have ended early with a sentence about the
  // failure instead of this one.
  EXPECT_EQ(r.error().message, "Timed out waiting for sign-in.");
  // favicon_ is written by the browser thread, so that thread must have ended before the next line
  // reads it.
  opener_.join();
  EXPECT_EQ(favicon_, oauth::kNotFoundResponse) << "an error without the state is ignored";
}

}  // namespace
}  // namespace qova_desktop_app_lib::auth::auth_test
