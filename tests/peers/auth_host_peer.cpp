/*
 * Answers sign-in, profile and session requests from tables that a test fills beforehand. Every
 * route leads through answer, which turns an exception into a 500, to handle, which holds the
 * mutex for the whole request and looks at scripted answers before the tables. A successful verify
 * or session registration mints a token and records it with the Firebase fake, so a client can go
 * on to sign in there. The bearer routes take the user from the ID token itself.
 */
#include "peers/auth_host_peer.h"

#include <cstdio>
#include <exception>

#include "platform/base/base64.h"

namespace qova::peers {

namespace {

// A path added here also needs a branch in handle. Without one, a request falls through to the
// bearer and client header checks and at best ends in the closing 404.
const char* const kPaths[][2] = {
    {"POST", "/otp"},
    {"POST", "/otp/verify"},
    {"POST", "/auth/magic-link"},
    {"POST", "/auth/magic-link/verify"},
    {"GET", "/profile"},
    {"POST", "/auth/sessions/register"},
    {"POST", "/auth/session/logout"},
};

CannedResponse error(int status, const char* message) {
  return CannedResponse::json(status, nlohmann::json{{"message", message}}.dump());
}

// A non-object, a missing key and a value of another type all give nullopt, so callers need one
// test. The contains check must precede operator[], which may not be given a missing key on a
// const object.
std::optional<std::string> string_at(const nlohmann::json& body, const char* key) {
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

// "email:<address>" or "whatsapp:<number>" for a well-formed destination.
std::optional<std::string> destination_key(const nlohmann::json& body) {
  // A missing type is nullopt, which equals neither literal, so it ends in the final nullopt.
  auto type = string_at(body, "type");
  if (type == "email") {
    auto email = string_at(body, "email");
    // The other channel's key must be absent altogether: a "whatsapp" of null beside a valid email
    // still refuses the body.
    if (email && !email->empty() && !body.contains("whatsapp")) return "email:" + *email;
  } else if (type == "whatsapp") {
    auto number = string_at(body, "whatsapp");
    if (number && !number->empty() && !body.contains("email")) return "whatsapp:" + *number;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<AuthHostPeer> AuthHostPeer::attach(PeerServer& server, FirebasePeer& firebase) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<AuthHostPeer> peer(new AuthHostPeer(server, firebase));
  for (const auto& [method, path] : kPaths) {
    std::string p = path;
    // The server keeps this handler, so a weak pointer avoids keeping the peer alive through it.
    // Once the test drops its last reference, the route answers 503.
    peer->server_.on(method, p, [peer_ref = std::weak_ptr<AuthHostPeer>(peer), p](const RecordedRequest& r) {
      auto self = peer_ref.lock();
      if (!self) return CannedResponse::status_only(503);
      return self->answer(p, r);
    });
  }
  return peer;
}

void AuthHostPeer::add_email_code(std::string email, std::string pin, std::string uid) {
  std::lock_guard lock(mutex_);
  // The prefix must match what destination_key builds, or the lookup in /otp/verify misses. Adding
  // the same destination and pin again replaces the uid.
  codes_[{"email:" + email, std::move(pin)}] = std::move(uid);
}
void AuthHostPeer::add_whatsapp_code(std::string number, std::string pin, std::string uid) {
  std::lock_guard lock(mutex_);
  codes_[{"whatsapp:" + number, std::move(pin)}] = std::move(uid);
}
void AuthHostPeer::add_magic_link(std::string token, std::string uid, std::optional<std::string> email) {
  std::lock_guard lock(mutex_);
  links_[std::move(token)] = Link{std::move(uid), std::move(email)};
}
void AuthHostPeer::set_profile(std::string uid, nlohmann::ordered_json profile) {
  std::lock_guard lock(mutex_);
  profiles_[std::move(uid)] = std::move(profile);
}
void AuthHostPeer::answer_next(std::string path, CannedResponse response) {
  std::lock_guard lock(mutex_);
  scripted_[std::move(path)].push_back(std::move(response));
}

// The whole path is compared, so "/otp" leaves out requests to "/otp/verify".
std::vector<RecordedRequest> AuthHostPeer::requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(std::move(r));
  return out;
}

std::optional<std::string> AuthHostPeer::bearer_user(const RecordedRequest& request) {
  std::string auth = request.header("authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::string token = auth.substr(7);
  auto first = token.find('.');
  // With no first dot, second becomes npos too, so one test covers both. For "h.p.s" the dots are
  // at 1 and 3, and the payload is substr(2, 1), "p".
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  auto payload = base::base64url_decode(token.substr(first + 1, second - first - 1), base::Padding::None);
  if (!payload) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value; string_at sees that it is no object and
  // returns nullopt.
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  auto sub = string_at(claims, "sub");
  if (!sub || sub->empty()) return std::nullopt;
  return sub;
}

// A fault in the fake itself shows as a 500 whose body says what happened.
CannedResponse AuthHostPeer::answer(const std::string& path, const RecordedRequest& request) {
  try {
    return handle(path, request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[auth_host_peer] %s\n", e.what());
    return CannedResponse::text(500, std::string("auth_host_peer: ") + e.what());
  }
}

// Called with mutex_ held.
std::string AuthHostPeer::issue_sign_in_token(const std::string& uid) {
  // The serial is shared by all users and keeps repeated tokens apart: "sign-in-u-1", then
  // "sign-in-u-2".
  std::string token = "sign-in-" + uid + "-" + std::to_string(++serial_);
  firebase_.add_custom_token(token, uid);
  return token;
}

CannedResponse AuthHostPeer::handle(const std::string& path, const RecordedRequest& request) {
  // std::mutex is not recursive, so nothing called from here may lock it again.
  std::lock_guard lock(mutex_);
  auto& queue = scripted_[path];
  // A scripted answer goes out before the body is parsed or any check is made.
  if (!queue.empty()) {
    CannedResponse next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  const nlohmann::json body = request.json();

  if (path == "/otp") {
    if (!destination_key(body)) return error(400, "A valid email or whatsapp destination is required");
    return CannedResponse::json(200, R"({"ok":true})");
  }
  if (path == "/otp/verify") {
    auto key = destination_key(body);
    auto pin = string_at(body, "pin");
    if (!key || !pin) return error(400, "A destination and a pin are required");
    // The entry stays after a match, so the same pin can be verified again and yields a new token
    // each time.
    auto it = codes_.find({*key, *pin});
    if (it == codes_.end()) return error(401, "Invalid or expired code");
    return CannedResponse::json_value(200, {{"signInToken", issue_sign_in_token(it->second)}});
  }
  if (path == "/auth/magic-link") {
    if (!string_at(body, "email") || !string_at(body, "source")) return error(400, "email and source are required");
    return CannedResponse::json(200, R"({"ok":true})");
  }
  if (path == "/auth/magic-link/verify") {
    auto token = string_at(body, "token");
    auto it = token ? links_.find(*token) : links_.end();
    if (it == links_.end()) return error(400, "Invalid or expired link");
    nlohmann::json reply{{"signInToken", issue_sign_in_token(it->second.uid)}};
    // The braces nest a pair in an object in a one-element array: [{"address": ...}]. Without an
    // email the key is left out.
    if (it->second.email) reply["emailAddresses"] = {{{"address", *it->second.email}}};
    return CannedResponse::json_value(200, reply);
  }

  // The bearer is checked before the client header, so a request lacking both gets 401, not 400.
  auto uid = bearer_user(request);
  if (!uid) return error(401, "Unauthorized");
  if (path == "/profile") {
    auto it = profiles_.find(*uid);
    if (it == profiles_.end()) return error(404, "User not found");
    return CannedResponse::json(200, it->second.dump());
  }
  if (!request.has_header("x-qova-client")) return error(400, "Missing client header");
  if (path == "/auth/sessions/register") return CannedResponse::json_value(200, {{"token", issue_sign_in_token(*uid)}});
  if (path == "/auth/session/logout") {
    auto scope = string_at(body, "scope");
    // A missing scope is nullopt, which differs from both words and is refused as well.
    if (scope != "current" && scope != "all") return error(400, "scope must be current or all");
    return CannedResponse::json(200, R"({"ok":true})");
  }
  return CannedResponse::status_only(404);
}

}  // namespace qova::peers
