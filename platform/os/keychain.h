#pragma once
// Generic-password items of the user's keychain, addressed by a
// (service, account) pair.
//
// On Linux this is the Secret Service (gnome-keyring, KWallet, ...): one item
// per pair in the default collection, found by the attributes "service" and
// "account". Every call blocks (D-Bus round trips, possibly an unlock
// prompt): run them on the blocking pool, never on the main thread or an
// async worker. Implementations are safe to call from any thread.
//
// Failures carry the platform's own text in Error::message. The one failure
// callers tell apart is a missing item: its code is kKeychainNoEntryCode.
#include <memory>
#include <string>
#include <string_view>

// Relative, so that this folder's sources build without include directories.
#include "platform/base/error.h"

namespace qova::os {

inline constexpr std::string_view kKeychainNoEntryCode = "NO_ENTRY";

inline bool is_no_entry(const base::Error& error) { return error.code == kKeychainNoEntryCode; }

// One (service, account) item. An entry can be opened for an item that does
// not exist yet; set_secret() creates it.
class KeychainEntry {
 public:
  virtual ~KeychainEntry() = default;

  // The secret as UTF-8 text. A missing item fails with kKeychainNoEntryCode;
  // every other failure, a secret that is not valid UTF-8 included, carries
  // the platform's text.
  virtual base::Result<std::string> get_secret() = 0;

  // Creates the item or replaces its secret.
  virtual base::Result<void> set_secret(std::string_view secret) = 0;

  // Deletes the item. A missing item fails with kKeychainNoEntryCode.
  virtual base::Result<void> remove() = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Opens the entry for one pair. Fails when the keychain itself cannot be
  // reached (no session bus, no Secret Service) or the pair is unusable.
  virtual base::Result<std::unique_ptr<KeychainEntry>> open(std::string_view service, std::string_view account) = 0;
};

// The user's keychain: the Secret Service's default collection. One shared
// instance for the process.
std::shared_ptr<Keychain> system_keychain();

}  // namespace qova::os
