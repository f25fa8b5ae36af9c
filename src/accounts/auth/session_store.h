#pragma once
// The keychain items of the auth module, both under the service
// "ai.tessiro.desktop": the session record (account "firebase_session_v1")
// and an API key left by earlier versions (account "api_key"), which is only
// ever read and deleted.
//
// Every call blocks on the keychain: run it on the blocking pool. None takes
// a lock of its own; writers and deleters of the session item hold the
// session lock (session_access.h).
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/keychain.h"
#include "src/accounts/auth/session_error.h"
#include "src/accounts/auth/session_record.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kKeychainService = "ai.tessiro.desktop";
inline constexpr std::string_view kSessionAccount = "firebase_session_v1";
inline constexpr std::string_view kLegacyApiKeyAccount = "api_key";

// The stored session (with `id_token` as stored, normally empty), or none
// when there is no item. Errors: Other with "Keychain init failed: ..." or
// "Keychain read failed: ..." (a secret that is not UTF-8 included), and
// Expired for a record that is unreadable or invalid, which is left as it is.
Result<std::optional<NativeSession>> read_native_session(qova::os::Keychain& keychain);

// Creates or replaces the item with the record (never the ID token). Fails
// with "Session serialization failed: ...", "Keychain init failed: ..." or
// "Keychain write failed: ...".
Result<void> save_native_session(qova::os::Keychain& keychain, const NativeSession& session);

// Deletes the session item; every failure, a missing item included, is ignored.
void clear_native_session(qova::os::Keychain& keychain);

// The legacy key, or none on any failure, a missing item or an empty secret.
std::optional<std::string> read_legacy_api_key(qova::os::Keychain& keychain);

// Deletes the legacy item; failures are ignored.
void clear_legacy_api_key(qova::os::Keychain& keychain);

}  // namespace qova_desktop_app_lib::auth
