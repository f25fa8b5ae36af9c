#pragma once
// A fake OAuth 2.0 identity provider (authorization code with PKCE) and
// Firebase's IdP sign-in, for tests of the browser sign-ins, on the peer kit
// (HTTPS on 127.0.0.1 with the test CA):
//   GET  <authorize path>?client_id=…&redirect_uri=…&code_challenge=…
//       remembers the challenge and redirect URI under a fresh code and
//       answers 302 to redirect_uri + "?code=<code>" (or the query set by
//       set_redirect_query), so a browser that follows redirects lands on
//       the loopback server.
//   POST <token path>   form with code, code_verifier, redirect_uri, ...
//       answers {"id_token": …} when the code is known, unused, the
//       verifier's S256 digest equals its challenge and the redirect URI is
//       the same; otherwise 400 {"error": "invalid_grant"}.
//   POST /v1/accounts:signInWithIdp?key=K   JSON {postBody: "id_token=T&providerId=…", …}
//       answers a camelCase Firebase session for the user of T, with
//       "email" and "photoUrl" when set; 400 for an unknown token or key.
// Scripted answers (answer_next) replace the next token or IdP answer.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "peers/peer_server.h"

namespace qova::peers {

class OAuthProviderPeer {
 public:
  struct Paths {
    std::string authorize = "/o/oauth2/v2/auth";
    std::string token = "/token";
  };

  static base::Result<std::unique_ptr<OAuthProviderPeer>> start(Paths paths, PeerOptions options = {});

  std::string authorize_url() const { return server_->url(paths_.authorize); }
  std::string token_url() const { return server_->url(paths_.token); }
  std::string idp_url() const { return server_->url("/v1/accounts:signInWithIdp"); }
  std::string ca_file() const { return server_->ca_file(); }
  PeerServer& server() { return *server_; }

  // The user whose ID token the next codes carry (default "google-user").
  void set_user(std::string uid);
  // Replaces the redirect query ("error=access_denied", "code=a%2Bb+c", …).
  void set_redirect_query(std::optional<std::string> query);
  // The Firebase Web API key the IdP sign-in requires (default "fb-web-key").
  void set_api_key(std::string key);
  // Members added to the IdP reply ("email", "photoUrl", …).
  void set_idp_extra(nlohmann::json extra);
  // The next token-endpoint answer.
  void answer_next_token(CannedResponse response);
  // The next IdP answer.
  void answer_next_idp(CannedResponse response);

  // The provider's ID token of the latest successful code exchange.
  std::string last_provider_id_token() const;
  // The Firebase ID token of the latest successful IdP sign-in.
  std::string last_firebase_id_token() const;
  std::size_t exchanges() const;

 private:
  OAuthProviderPeer() = default;
  CannedResponse authorize(const RecordedRequest& r);
  CannedResponse token(const RecordedRequest& r);
  CannedResponse idp(const RecordedRequest& r);

  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string uid;
    bool used = false;
  };

  Paths paths_;
  std::unique_ptr<PeerServer> server_;
  mutable std::mutex mutex_;
  std::string uid_ = "google-user";
  std::optional<std::string> redirect_query_;
  std::string api_key_ = "fb-web-key";
  nlohmann::json idp_extra_ = nlohmann::json::object();
  std::map<std::string, Grant> grants_;
  std::map<std::string, std::string> id_tokens_;  // provider ID token -> uid
  std::deque<CannedResponse> token_script_;
  std::deque<CannedResponse> idp_script_;
  std::uint64_t serial_ = 0;
  std::size_t exchanges_ = 0;
  std::string last_provider_id_token_;
  std::string last_firebase_id_token_;
};

}  // namespace qova::peers
