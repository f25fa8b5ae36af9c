/*
 * Moves sessions between typed values and the operating system's keychain. Each operation opens an
 * entry by service and account name, then reads, writes or removes its secret. A session is
 * decoded and then validated on the way in, and encoded on the way out. Reading or saving a
 * session hands failures to the caller, while the deletions and the read of the old key swallow
 * them.
 */
#include "src/accounts/auth/session_store.h"

#include <fmt/format.h>

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;

Result<std::optional<NativeSession>> read_native_session(qova::os::Keychain& keychain) {
  auto entry = keychain.open(kKeychainService, kSessionAccount);
  if (!entry) return std::unexpected(session_other(fmt::format("Keychain init failed: {}", entry.error().message)));
  auto secret = (*entry)->get_secret();
  if (!secret) {
    // Only a missing entry means that nobody is signed in. Other read errors stay errors, or a
    // keychain that cannot be read would look like a signed-out user.
    if (qova::os::is_no_entry(secret.error())) return std::optional<NativeSession>();
    return std::unexpected(session_other(fmt::format("Keychain read failed: {}", secret.error().message)));
  }
  // An unreadable or invalid record means signing in again; it stays in
  // place (a new sign-in or sign-out replaces it) and is not logged.
  auto record = decode_session_record(*secret);
  if (!record) return std::unexpected(session_expired());
  auto valid = validate_stored_session(std::move(*record));
  if (!valid) return std::unexpected(session_expired());
  return std::optional<NativeSession>(std::move(*valid));
}

Result<void> save_native_session(qova::os::Keychain& keychain, const NativeSession& session) {
  // Encoding comes before the keychain is touched, so a session that cannot be serialized leaves
  // the stored item as it was.
  auto text = encode_session_record(session);
  if (!text) return base::fail(fmt::format("Session serialization failed: {}", text.error().message));
  auto entry = keychain.open(kKeychainService, kSessionAccount);
  if (!entry) return base::fail(fmt::format("Keychain init failed: {}", entry.error().message));
  auto written = (*entry)->set_secret(*text);
  if (!written) return base::fail(fmt::format("Keychain write failed: {}", written.error().message));
  return {};
}

namespace {
void remove_item(qova::os::Keychain& keychain, std::string_view account) {
  auto entry = keychain.open(kKeychainService, account);
  if (!entry) return;
  (void)(*entry)->remove();
}
}  // namespace

void clear_native_session(qova::os::Keychain& keychain) { remove_item(keychain, kSessionAccount); }

std::optional<std::string> read_legacy_api_key(qova::os::Keychain& keychain) {
  auto entry = keychain.open(kKeychainService, kLegacyApiKeyAccount);
  if (!entry) return std::nullopt;
  auto secret = (*entry)->get_secret();
  // The order of the tests matters: the secret may be looked into only once the read is known to
  // have succeeded.
  if (!secret || secret->empty()) return std::nullopt;
  return std::move(*secret);
}

void clear_legacy_api_key(qova::os::Keychain& keychain) { remove_item(keychain, kLegacyApiKeyAccount); }

}  // namespace qova_desktop_app_lib::auth
