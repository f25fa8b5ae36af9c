#pragma once
// Why no usable session can be handed out. A session error is a base::Error
// whose code tells the case apart and whose message is the sentence the user
// sees:
//   NotSignedIn  the keychain holds no session          "Not signed in"
//   Expired      the stored record is unreadable or invalid, or Firebase
//                refused the refresh token              "Your session has expired. Sign in again."
//   Offline      the refresh did not reach Firebase or got no definite answer
//                                                       "Couldn't reach Qova. Check your connection and try again."
//   Other        a keychain failure or a failed blocking task; the carried text
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::auth {

enum class SessionErrorKind { NotSignedIn, Expired, Offline, Other };

inline constexpr std::string_view kNotSignedInCode = "NOT_SIGNED_IN";
inline constexpr std::string_view kExpiredCode = "SESSION_EXPIRED";
inline constexpr std::string_view kOfflineCode = "OFFLINE";

inline constexpr std::string_view kNotSignedInSentence = "Not signed in";
inline constexpr std::string_view kExpiredSentence = "Your session has expired. Sign in again.";
inline constexpr std::string_view kUnreachableSentence = "Couldn't reach Qova. Check your connection and try again.";

inline qova::base::Error not_signed_in() { return {kNotSignedInCode, kNotSignedInSentence}; }
inline qova::base::Error session_expired() { return {kExpiredCode, kExpiredSentence}; }
inline qova::base::Error session_offline() { return {kOfflineCode, kUnreachableSentence}; }
inline qova::base::Error session_other(std::string text) { return qova::base::Error(std::move(text)); }
// The module's state is not in use: asked before start-up made it or after
// the application let it go.
inline constexpr std::string_view kSignInNotRunning = "Sign-in isn't available right now. Restart Qova and try again.";
// A session wait given up because its caller was cancelled.
inline constexpr std::string_view kSessionWaitCancelled = "The session request was cancelled.";

inline SessionErrorKind session_error_kind(const qova::base::Error& e) {
  if (e.code == kNotSignedInCode) return SessionErrorKind::NotSignedIn;
  if (e.code == kExpiredCode) return SessionErrorKind::Expired;
  if (e.code == kOfflineCode) return SessionErrorKind::Offline;
  return SessionErrorKind::Other;
}

}  // namespace qova_desktop_app_lib::auth
