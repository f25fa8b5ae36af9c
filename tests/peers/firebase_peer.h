#pragma once
// A fake of Firebase Authentication's REST interface for tests, on the peer
// kit (HTTPS on 127.0.0.1 with the test CA):
//   POST /v1/token?key=K                          secure-token refresh
//       form grant_type=refresh_token&refresh_token=R; answers in snake_case
//       ("id_token", "refresh_token", "expires_in", "user_id") by default
//   POST /v1/accounts:signInWithCustomToken?key=K  custom-token sign-in
//       JSON {"returnSecureToken": true, "token": T}; answers in camelCase
//       ("idToken", "refreshToken", "expiresIn", "localId")
// Known refresh tokens and custom tokens map to user ids; an unknown one, a
// wrong key or a malformed request gets 400 like the real service. ID tokens
// are unsigned JWTs whose payload carries "sub" and any extra claims.
// Scripted answers (answer_next) take precedence, one per request, FIFO.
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

class FirebasePeer {
 public:
  enum class Style { CamelCase, SnakeCase };

  static base::Result<std::unique_ptr<FirebasePeer>> start(PeerOptions options = {});

  std::string secure_token_url() const;  // https://127.0.0.1:<port>/v1/token
  std::string custom_token_url() const;  // .../v1/accounts:signInWithCustomToken
  std::string ca_file() const { return server_->ca_file(); }
  PeerServer& server() { return *server_; }

  // The Web API key every request must carry (default "fb-web-key").
  void set_api_key(std::string key);
  // A refresh token that Firebase accepts for `uid`. Refreshes rotate the
  // token when set_rotate_refresh_tokens(true).
  void add_refresh_token(std::string refresh_token, std::string uid);
  void add_custom_token(std::string custom_token, std::string uid);
  void set_rotate_refresh_tokens(bool rotate);
  // The JSON value sent as the lifetime (default the string "3600").
  void set_lifetime(nlohmann::json lifetime);
  void set_refresh_style(Style style);
  void set_custom_token_style(Style style);
  // Claims added to every ID token's payload.
  void set_extra_claims(nlohmann::json claims);

  // The next request (of either kind) gets this answer instead.
  void answer_next(CannedResponse response);

  std::size_t refresh_count() const;
  std::size_t custom_token_count() const;
  // The ID token of the latest successful answer.
  std::string last_id_token() const;
  std::string last_refresh_token() const;

  // An unsigned JWT ("alg":"none") with this payload.
  static std::string make_id_token(const nlohmann::json& payload);

 private:
  FirebasePeer() = default;
  CannedResponse answer(const RecordedRequest& request, bool refresh);
  CannedResponse handle(const RecordedRequest& request, bool refresh);
  nlohmann::json session_reply(const std::string& uid, bool refresh);

  std::unique_ptr<PeerServer> server_;
  mutable std::mutex mutex_;
  std::string api_key_ = "fb-web-key";
  std::map<std::string, std::string> refresh_tokens_;
  std::map<std::string, std::string> custom_tokens_;
  bool rotate_ = false;
  nlohmann::json lifetime_ = "3600";
  Style refresh_style_ = Style::SnakeCase;
  Style custom_style_ = Style::CamelCase;
  nlohmann::json extra_claims_ = nlohmann::json::object();
  std::deque<CannedResponse> scripted_;
  std::size_t refreshes_ = 0;
  std::size_t custom_tokens_used_ = 0;
  std::uint64_t serial_ = 0;
  std::string last_id_token_;
  std::string last_refresh_token_;
};

}  // namespace qova::peers
