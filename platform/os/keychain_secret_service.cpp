// The keychain on Linux: the Secret Service over D-Bus (libsecret). Items
// live in the default collection and are found by exactly two attributes,
// "service" and "account".
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/utf8.h"
#include "platform/os/keychain.h"

#include <libsecret/secret.h>

namespace qova::os {
namespace {

// libsecret keeps one process-wide service proxy; its first creation is not
// safe to race, and the item of one pair must not be changed by two threads
// at once. All calls go through this lock.
std::mutex& secret_mutex() {
  static std::mutex m;
  return m;
}

std::string take_error(GError* error, const char* fallback) {
  if (!error) return fallback;
  std::string text = error->message ? error->message : fallback;
  g_error_free(error);
  return text;
}

// The two attributes that name an item. No schema is given, so libsecret
// adds no "xdg:schema" attribute and the items are exactly the ones that
// `secret-tool ... service S account A` reads and writes.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

class SecretServiceEntry final : public KeychainEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  base::Result<std::string> get_secret() override {
    std::lock_guard lock(secret_mutex());
    Attributes attributes(service_, account_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(nullptr, attributes.get(), nullptr, &error);
    if (error) {
      if (value) secret_value_unref(value);
      return base::fail(take_error(error, "the Secret Service refused the lookup"));
    }
    if (!value) return base::fail(kKeychainNoEntryCode, "no matching keychain item");
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string secret(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    if (!base::is_valid_utf8(secret)) return base::fail("the stored secret is not valid UTF-8");
    return secret;
  }

  base::Result<void> set_secret(std::string_view secret) override {
    std::lock_guard lock(secret_mutex());
    Attributes attributes(service_, account_);
    const std::string label = "Qova Desktop: " + account_;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok = secret_password_storev_binary_sync(nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok || error) return base::fail(take_error(error, "the Secret Service did not store the item"));
    return {};
  }

  base::Result<void> remove() override {
    std::lock_guard lock(secret_mutex());
    Attributes attributes(service_, account_);
    GError* error = nullptr;
    gboolean removed = secret_password_clearv_sync(nullptr, attributes.get(), nullptr, &error);
    if (error) return base::fail(take_error(error, "the Secret Service refused the delete"));
    if (!removed) return base::fail(kKeychainNoEntryCode, "no matching keychain item");
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceKeychain final : public Keychain {
 public:
  base::Result<std::unique_ptr<KeychainEntry>> open(std::string_view service, std::string_view account) override {
    if (service.empty() || account.empty()) return base::fail("a keychain item needs a service and an account");
    std::string s(service), a(account);
    if (s.find('\0') != std::string::npos || a.find('\0') != std::string::npos)
      return base::fail("a keychain service or account cannot contain a NUL character");
    {
      // Reaching the service here turns "no session bus" or "no Secret
      // Service" into an open failure rather than a read failure.
      std::lock_guard lock(secret_mutex());
      GError* error = nullptr;
      SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
      if (!svc) return base::fail(take_error(error, "the Secret Service is not available"));
      if (error) g_error_free(error);
      g_object_unref(svc);
    }
    return std::unique_ptr<KeychainEntry>(new SecretServiceEntry(std::move(s), std::move(a)));
  }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
  static const std::shared_ptr<Keychain> instance = std::make_shared<SecretServiceKeychain>();
  return instance;
}

}  // namespace qova::os
