#pragma once
// The user's product profile: fetched from the auth host with a bearer
// token, merged with the two fields the desktop adds ("ownerUid" and, when
// the reply has none, "avatarUrl"), cached in "profile.json"
// (identity_files.h), and classified as a SessionVerdict. persist_session
// fetches it at every sign-in; verify_session and refresh_profile are the
// web client's ways to check the session and to refetch the profile.
//
// The fetch takes no lock. It never fails: an unwritable cache file only
// means the cache is not updated.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rt/cancel.h"
#include "src/accounts/auth/auth_host.h"
#include "src/accounts/auth/session_record.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kProfileFetchFailed = "Profile fetch failed";

// Whether the stored session still holds: serialised as the bare JSON
// strings "valid", "invalid" (sign in again) and "offline" (cannot tell now).
enum class SessionVerdict { Valid, Invalid, Offline };
std::string_view verdict_name(SessionVerdict verdict);

// The verdict for a profile answer: offline without an answer, valid for
// 200 to 299, invalid for 401 and for a 404 that says the user was not
// found when the bearer is a key of earlier versions ("api_..."), offline
// for everything else (403 and the 5xx statuses included).
SessionVerdict verdict_for_status(bool received, std::uint16_t status, std::string_view body, std::string_view bearer);

// GET "/profile" on `auth_origin`; a 2xx JSON body is merged and cached
// for `uid`. Without an avatar of its own the profile takes the one of the
// user's cached profile, else `avatar_fallback`.
SessionVerdict fetch_and_save_profile(const std::optional<std::string>& avatar_fallback, std::string_view bearer,
                                      std::string_view auth_origin, std::string_view uid,
                                      const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// The stored session's verdict, fetching (and caching) the profile when the
// session can be used. Fails only with "Not signed in".
Result<SessionVerdict> verify_session(bool dev, const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

// Fetches the profile again and answers the user's cached profile, which is
// the earlier one when the fetch failed. Fails with the session sentence or
// kProfileFetchFailed when no profile of the user is cached.
Result<AuthJson> refresh_profile(bool dev, const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());

}  // namespace qova_desktop_app_lib::auth
