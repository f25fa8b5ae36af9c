/*
 * Serves token refresh and custom-token sign-in on one PeerServer that the object owns. Both
 * routes go through answer to handle, where a flag tells them apart and the mutex is held from
 * counting to reply. Credentials are looked up in two maps, and session_reply builds the body. A
 * sign-in enters its new refresh token in the map, so a later refresh with it succeeds; a refresh
 * then either replaces the token or returns the same one.
 */
#include "peers/firebase_peer.h"

#include <cstdio>
#include <exception>

#include "platform/base/base64.h"

namespace qova::peers {

namespace {
// The status goes out twice, as the HTTP status and as error.code in the body.
CannedResponse firebase_error(int status, const char* message) {
  return CannedResponse::json(status, nlohmann::json{{"error", {{"code", status}, {"message", message}}}}.dump());
}
}  // namespace

base::Result<std::unique_ptr<FirebasePeer>> FirebasePeer::start(PeerOptions options) {
  auto server = PeerServer::start(std::move(options));
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<FirebasePeer> peer(new FirebasePeer());
  peer->server_ = std::move(*server);
  // The object is on the heap, so this address stays the same when the returned unique_ptr is
  // moved.
  FirebasePeer* self = peer.get();
  peer->server_->on("POST", "/v1/token", [self](const RecordedRequest& r) { return self->answer(r, true); });
  peer->server_->on("POST", "/v1/accounts:signInWithCustomToken",
                    [self](const RecordedRequest& r) { return self->answer(r, false); });
  return peer;
}

std::string FirebasePeer::secure_token_url() const { return server_->url("/v1/token"); }
std::string FirebasePeer::custom_token_url() const { return server_->url("/v1/accounts:signInWithCustomToken"); }

void FirebasePeer::set_api_key(std::string key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::move(key);
}
void FirebasePeer::add_refresh_token(std::string refresh_token, std::string uid) {
  std::lock_guard lock(mutex_);
  refresh_tokens_[std::move(refresh_token)] = std::move(uid);
}
void FirebasePeer::add_custom_token(std::string custom_token, std::string uid) {
  std::lock_guard lock(mutex_);
  custom_tokens_[std::move(custom_token)] = std::move(uid);
}
void FirebasePeer::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(mutex_);
  rotate_ = rotate;
}
void FirebasePeer::set_lifetime(nlohmann::json lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = std::move(lifetime);
}
void FirebasePeer::set_refresh_style(Style style) {
  std::lock_guard lock(mutex_);
  refresh_style_ = style;
}
void FirebasePeer::set_custom_token_style(Style style) {
  std::lock_guard lock(mutex_);
  custom_style_ = style;
}
void FirebasePeer::set_extra_claims(nlohmann::json claims) {
  std::lock_guard lock(mutex_);
  extra_claims_ = std::move(claims);
}
void FirebasePeer::answer_next(CannedResponse response) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(response));
}
std::size_t FirebasePeer::refresh_count() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}
std::size_t FirebasePeer::custom_token_count() const {
  std::lock_guard lock(mutex_);
  return custom_tokens_used_;
}
// Empty until session_reply has run once; scripted and refused requests leave it unchanged.
std::string FirebasePeer::last_id_token() const {
  std::lock_guard lock(mutex_);
  return last_id_token_;
}
// After a refresh without rotation this is the token the client sent, not the one session_reply
// made.
std::string FirebasePeer::last_refresh_token() const {
  std::lock_guard lock(mutex_);
  return last_refresh_token_;
}

// Each part is unpadded base64url, and the third is filler that keeps the usual two dots.
// AuthHostPeer::bearer_user reads the middle part.
std::string FirebasePeer::make_id_token(const nlohmann::json& payload) {
  auto part = [](const std::string& s) { return base::base64url_encode(s, base::Padding::None); };
  return part(R"({"alg":"none","typ":"JWT"})") + "." + part(payload.dump()) + "." + part("unsigned");
}

// A fault in the fake itself shows as a 500 whose body says what happened.
CannedResponse FirebasePeer::answer(const RecordedRequest& request, bool refresh) {
  try {
    return handle(request, refresh);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[firebase_peer] %s\n", e.what());
    return CannedResponse::text(500, std::string("firebase_peer: ") + e.what());
  }
}

// Called with mutex_ held.
nlohmann::json FirebasePeer::session_reply(const std::string& uid, bool refresh) {
  // The extra claims are copied first, so the fixed claims below win over extra ones of the same
  // name. They must be an object or null, since a string key on an array or a plain value throws.
  nlohmann::json claims = extra_claims_;
  claims["sub"] = uid;
  claims["user_id"] = uid;
  // The serial makes two tokens for the same user differ. The refresh token carries the same
  // number: the first session of user "u" gets serial 1 and "rt-u-1".
  claims["serial"] = ++serial_;
  std::string id_token = make_id_token(claims);
  std::string refresh_token = "rt-" + uid + "-" + std::to_string(serial_);
  bool snake = (refresh ? refresh_style_ : custom_style_) == Style::SnakeCase;
  // handle reads last_refresh_token_ right after this call to enter the new token in its map.
  last_id_token_ = id_token;
  last_refresh_token_ = refresh_token;
  if (snake)
    return {{"access_token", id_token},       {"expires_in", lifetime_}, {"token_type", "Bearer"},
            {"refresh_token", refresh_token}, {"id_token", id_token},    {"user_id", uid},
            {"project_id", "qova-test"}};
  return {{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
          {"idToken", id_token},
          {"refreshToken", refresh_token},
          {"expiresIn", lifetime_},
          {"localId", uid},
          {"isNewUser", false}};
}

CannedResponse FirebasePeer::handle(const RecordedRequest& request, bool refresh) {
  std::lock_guard lock(mutex_);
  // Counting comes before every check, so scripted and refused requests are included in the
  // totals.
  if (refresh)
    ++refreshes_;
  else
    ++custom_tokens_used_;
  if (!scripted_.empty()) {
    CannedResponse next = std::move(scripted_.front());
    scripted_.pop_front();
    return next;
  }
  // The key is checked before the body, so a wrong key hides any fault in the form or JSON.
  if (request.query_param("key") != api_key_)
    return firebase_error(400, "API key not valid. Please pass a valid API key.");
  if (refresh) {
    auto form = request.form();
    // Exactly two fields are accepted, in this order; refresh_token ahead of grant_type is
    // refused.
    if (form.size() != 2 || form[0] != std::pair<std::string, std::string>("grant_type", "refresh_token") ||
        form[1].first != "refresh_token")
      return firebase_error(400, "INVALID_GRANT_TYPE");
    auto it = refresh_tokens_.find(form[1].second);
    if (it == refresh_tokens_.end()) return firebase_error(400, "INVALID_REFRESH_TOKEN");
    // This must be a copy, because the erase below destroys the string that the iterator refers
    // to.
    std::string uid = it->second;
    auto reply = session_reply(uid, true);
    if (rotate_) {
      // The old token stops working at once: a second refresh with it gets INVALID_REFRESH_TOKEN.
      refresh_tokens_.erase(it);
      refresh_tokens_[last_refresh_token_] = uid;
    } else {
      // Without rotation Firebase hands the same refresh token back.
      std::string same = form[1].second;
      (refresh_style_ == Style::SnakeCase ? reply["refresh_token"] : reply["refreshToken"]) = same;
      // The token from session_reply was never put in the map, so last_refresh_token must report
      // the one that still works.
      last_refresh_token_ = same;
    }
    return CannedResponse::json(200, reply.dump());
  }
  auto body = request.json();
  // is_object comes first because value throws on other types, which answer would turn into a 500
  // instead of this 400.
  if (!body.is_object() || body.value("returnSecureToken", false) != true || !body.contains("token") ||
      !body["token"].is_string())
    return firebase_error(400, "MISSING_CUSTOM_TOKEN");
  auto it = custom_tokens_.find(body["token"].get<std::string>());
  if (it == custom_tokens_.end()) return firebase_error(400, "INVALID_CUSTOM_TOKEN");
  std::string uid = it->second;
  auto reply = session_reply(uid, false);
  // The custom token itself stays in its map, so signing in with it again works and gives a
  // further refresh token.
  refresh_tokens_[last_refresh_token_] = uid;
  return CannedResponse::json(200, reply.dump());
}

}  // namespace qova::peers
