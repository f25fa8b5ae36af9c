/*
 * Plays both halves of a browser sign-in against a test: an OAuth provider that turns a PKCE
 * challenge into a code and the code into an ID token, and a Firebase endpoint that turns that ID
 * token into a session. The handlers form a chain through shared maps: authorize files a grant,
 * token spends it and files the ID token it mints, and idp looks that token up. They run on the
 * server's threads while the test calls the setters and getters, so one mutex guards the shared
 * state.
 */
#include "peers/oauth_provider_peer.h"

#include "peers/firebase_peer.h"
#include "platform/base/base64.h"
#include "platform/base/sha256.h"
#include "platform/net/url.h"

namespace qova::peers {

namespace {

CannedResponse invalid_grant() { return CannedResponse::json(400, R"({"error":"invalid_grant"})"); }

// PKCE's S256 form encodes the raw 32-byte digest, not its hex text. Without padding that gives 43
// characters; a padded 44-character value would not equal the client's challenge.
std::string s256(const std::string& verifier) {
  auto digest = base::sha256(verifier);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                base::Padding::None);
}

}  // namespace

base::Result<std::unique_ptr<OAuthProviderPeer>> OAuthProviderPeer::start(Paths paths, PeerOptions options) {
  auto server = PeerServer::start(std::move(options));
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<OAuthProviderPeer> peer(new OAuthProviderPeer());
  peer->paths_ = std::move(paths);
  peer->server_ = std::move(*server);
  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the heap object itself does not move.
  OAuthProviderPeer* self = peer.get();
  peer->server_->on("GET", peer->paths_.authorize, [self](const RecordedRequest& r) { return self->authorize(r); });
  peer->server_->on("POST", peer->paths_.token, [self](const RecordedRequest& r) { return self->token(r); });
  peer->server_->on("POST", "/v1/accounts:signInWithIdp", [self](const RecordedRequest& r) { return self->idp(r); });
  return peer;
}

void OAuthProviderPeer::set_user(std::string uid) {
  std::lock_guard lock(mutex_);
  uid_ = std::move(uid);
}
// The text goes into the redirect unencoded, so it must already be percent-encoded. A null value
// brings back the usual code reply.
void OAuthProviderPeer::set_redirect_query(std::optional<std::string> query) {
  std::lock_guard lock(mutex_);
  redirect_query_ = std::move(query);
}
void OAuthProviderPeer::set_api_key(std::string key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::move(key);
}
void OAuthProviderPeer::set_idp_extra(nlohmann::json extra) {
  std::lock_guard lock(mutex_);
  idp_extra_ = std::move(extra);
}
// Calls queue up, one answer per request. A scripted answer skips the checks, so it neither spends
// a code nor counts as an exchange.
void OAuthProviderPeer::answer_next_token(CannedResponse response) {
  std::lock_guard lock(mutex_);
  token_script_.push_back(std::move(response));
}
void OAuthProviderPeer::answer_next_idp(CannedResponse response) {
  std::lock_guard lock(mutex_);
  idp_script_.push_back(std::move(response));
}
std::string OAuthProviderPeer::last_provider_id_token() const {
  std::lock_guard lock(mutex_);
  return last_provider_id_token_;
}
std::string OAuthProviderPeer::last_firebase_id_token() const {
  std::lock_guard lock(mutex_);
  return last_firebase_id_token_;
}
std::size_t OAuthProviderPeer::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

CannedResponse OAuthProviderPeer::authorize(const RecordedRequest& r) {
  auto redirect_uri = r.query_param("redirect_uri");
  auto challenge = r.query_param("code_challenge");
  if (!redirect_uri || !challenge || r.query_param("code_challenge_method") != "S256")
    return CannedResponse::text(400, "bad authorization request");
  std::lock_guard lock(mutex_);
  // Codes and tokens share one counter. A full first sign-in uses "code-1", then n = 1 and n = 2
  // for its two tokens, so the next code is "code-4".
  std::string code = "code-" + std::to_string(++serial_);
  // The user is fixed here: a later set_user does not change who this code signs in.
  grants_[code] = Grant{*challenge, *redirect_uri, uid_};
  std::string query = redirect_query_ ? *redirect_query_ : "code=" + code;
  if (auto state = r.query_param("state")) query += "&state=" + net::percent_encode_component(*state);
  return CannedResponse::redirect(302, *redirect_uri + "?" + query);
}

CannedResponse OAuthProviderPeer::token(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (!token_script_.empty()) {
    auto next = std::move(token_script_.front());
    token_script_.pop_front();
    return next;
  }
  std::map<std::string, std::string> form;
  // A repeated field keeps its last value, and a missing one reads as empty below, so it fails the
  // checks instead of throwing.
  for (auto& [k, v] : r.form()) form[k] = v;
  auto it = grants_.find(form["code"]);
  // The end test must come first, since the later ones dereference the iterator. A refused attempt
  // leaves the grant unused, so a correct retry still succeeds.
  if (it == grants_.end() || it->second.used || form["grant_type"] != "authorization_code" ||
      s256(form["code_verifier"]) != it->second.challenge || form["redirect_uri"] != it->second.redirect_uri)
    return invalid_grant();
  it->second.used = true;
  ++exchanges_;
  std::string id_token = FirebasePeer::make_id_token({{"sub", it->second.uid}, {"iss", "provider"}, {"n", serial_++}});
  id_tokens_[id_token] = it->second.uid;
  last_provider_id_token_ = id_token;
  return CannedResponse::json_value(200, {{"access_token", "at"}, {"id_token", id_token}, {"token_type", "Bearer"}});
}

CannedResponse OAuthProviderPeer::idp(const RecordedRequest& r) {
  std::lock_guard lock(mutex_);
  if (!idp_script_.empty()) {
    auto next = std::move(idp_script_.front());
    idp_script_.pop_front();
    return next;
  }
  auto body = r.json();
  if (r.query_param("key") != api_key_ || !body.is_object() || !body.contains("postBody") ||
      !body["postBody"].is_string())
    return CannedResponse::json(400, R"({"error":{"message":"INVALID_IDP_RESPONSE"}})");
  std::string post = body["postBody"];
  const std::string prefix = "id_token=";
  const std::string suffix = "&providerId=google.com";
  // The length test must precede the subtraction: a bare "id_token=" has 9 characters, and taking
  // the suffix's 22 from it would wrap round to a huge offset.
  if (post.rfind(prefix, 0) != 0 || post.size() < prefix.size() + suffix.size() ||
      post.compare(post.size() - suffix.size(), suffix.size(), suffix) != 0)
    return CannedResponse::json(400, R"({"error":{"message":"INVALID_IDP_RESPONSE"}})");
  auto it = id_tokens_.find(post.substr(prefix.size(), post.size() - prefix.size() - suffix.size()));
  if (it == id_tokens_.end()) return CannedResponse::json(400, R"({"error":{"message":"INVALID_IDP_RESPONSE"}})");
  std::string firebase_id_token = FirebasePeer::make_id_token({{"sub", it->second}, {"n", serial_++}});
  last_firebase_id_token_ = firebase_id_token;
  nlohmann::json reply = {{"idToken", firebase_id_token},
                          {"refreshToken", "fb-refresh-" + it->second},
                          {"expiresIn", "3600"},
                          {"localId", it->second},
                          {"providerId", "google.com"}};
  // Merged last, so an extra member named like a standard one, such as "localId", replaces it.
  for (auto& [k, v] : idp_extra_.items()) reply[k] = v;
  return CannedResponse::json_value(200, reply);
}

}  // namespace qova::peers
