#pragma once
// A fake of the product auth host for tests, served on a PeerServer (which
// keeps any handlers of its own):
//   POST /otp                      {"email"|"whatsapp": ..., "type"}      200
//   POST /otp/verify               the destination + "pin"               200 {"signInToken"}, else 401
//   POST /auth/magic-link          {"email", "source"}                   200
//   POST /auth/magic-link/verify   {"token"}                             200 {"signInToken", "emailAddresses"}, else
//   400 GET  /profile                  Bearer <ID token>                     200 the user's profile, else 401 / 404
//   POST /auth/sessions/register   Bearer, X-Qova-Client                 200 {"token"}, else 401 / 400
//   POST /auth/session/logout      Bearer, X-Qova-Client, {"scope"}      200, else 401 / 400
// The user of a bearer is the "sub" claim of the (unsigned) ID token.
// Every sign-in token it hands out is registered with the Firebase fake as
// a custom token of that user, as the real backend mints them.
// Scripted answers (answer_next) take precedence, per path, FIFO.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/firebase_peer.h"
#include "peers/peer_server.h"

namespace qova::peers {

class AuthHostPeer {
 public:
  // Serves the paths above on `server`; sign-in tokens are registered with
  // `firebase`. Both must outlive the serving (stop the server first).
  static std::shared_ptr<AuthHostPeer> attach(PeerServer& server, FirebasePeer& firebase);

  // A code that signs `uid` in: sent to that address or number.
  void add_email_code(std::string email, std::string pin, std::string uid);
  void add_whatsapp_code(std::string number, std::string pin, std::string uid);
  // A sign-in link token; the verify reply names `email` when given.
  void add_magic_link(std::string token, std::string uid, std::optional<std::string> email);
  // The profile GET /profile answers for `uid` (none set: 404 "User not found").
  void set_profile(std::string uid, nlohmann::ordered_json profile);

  // The next request to `path` gets this answer instead.
  void answer_next(std::string path, CannedResponse response);

  // Requests to `path` received so far, in order.
  std::vector<RecordedRequest> requests(std::string_view path) const;
  std::size_t count(std::string_view path) const { return requests(path).size(); }

  // The "sub" claim of a bearer ID token, or none.
  static std::optional<std::string> bearer_user(const RecordedRequest& request);

 private:
  AuthHostPeer(PeerServer& server, FirebasePeer& firebase) : server_(server), firebase_(firebase) {}
  CannedResponse answer(const std::string& path, const RecordedRequest& request);
  CannedResponse handle(const std::string& path, const RecordedRequest& request);
  std::string issue_sign_in_token(const std::string& uid);

  PeerServer& server_;
  FirebasePeer& firebase_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> codes_;  // (destination, pin) -> uid
  struct Link {
    std::string uid;
    std::optional<std::string> email;
  };
  std::map<std::string, Link> links_;
  std::map<std::string, nlohmann::ordered_json> profiles_;
  std::map<std::string, std::deque<CannedResponse>> scripted_;
  std::uint64_t serial_ = 0;
};

}  // namespace qova::peers
