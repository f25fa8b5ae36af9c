// Project headers by relative path, as in keychain_secret_service.cpp.
#include "platform/os/keychain_memory.h"

#include "platform/base/utf8.h"

namespace qova::os {

// A handle with no state beyond its key: each operation goes back to the shared owner, so two
// entries opened for the same pair see the same item. Holding the owner by shared_ptr keeps the
// store alive while an entry exists.
class MemoryKeychainEntry final : public KeychainEntry {
 public:
  MemoryKeychainEntry(std::shared_ptr<MemoryKeychain> owner, MemoryKeychain::Key key)
      : owner_(std::move(owner)), key_(std::move(key)) {}
  base::Result<std::string> get_secret() override { return owner_->get(key_); }
  base::Result<void> set_secret(std::string_view secret) override { return owner_->set(key_, secret); }
  base::Result<void> remove() override { return owner_->remove(key_); }

 private:
  std::shared_ptr<MemoryKeychain> owner_;
  MemoryKeychain::Key key_;
};

// The caller must hold mutex_. The call is counted before the planned failure is looked up, which
// is why failed calls show up in count().
std::optional<std::string> MemoryKeychain::failure_locked(Op op) {
  ++counts_[op];
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<KeychainEntry>> MemoryKeychain::open(std::string_view service, std::string_view account) {
  {
    // The lock covers only the counter and the planned failure; the argument check and the entry's
    // construction touch no shared state.
    std::lock_guard lock(mutex_);
    if (auto f = failure_locked(Op::Open)) return base::fail(*f);
  }
  // Checked after counting, so an open with an empty account still adds one to Op::Open.
  if (service.empty() || account.empty()) return base::fail("a keychain item needs a service and an account");
  // shared_from_this() throws std::bad_weak_ptr unless this object is already owned by a
  // shared_ptr.
  return std::unique_ptr<KeychainEntry>(
      new MemoryKeychainEntry(shared_from_this(), Key(std::string(service), std::string(account))));
}

base::Result<std::string> MemoryKeychain::get(const Key& key) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_locked(Op::Read)) return base::fail(*f);
  auto it = items_.find(key);
  if (it == items_.end()) return base::fail(kKeychainNoEntryCode, "no matching keychain item");
  // Validity is checked on reading only: set() and plant() accept any bytes, and the item stays
  // stored after this failure.
  if (!base::is_valid_utf8(it->second)) return base::fail("the stored secret is not valid UTF-8");
  return it->second;
}

base::Result<void> MemoryKeychain::set(const Key& key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_locked(Op::Write)) return base::fail(*f);
  items_[key] = std::string(secret);
  return {};
}

base::Result<void> MemoryKeychain::remove(const Key& key) {
  std::lock_guard lock(mutex_);
  if (auto f = failure_locked(Op::Remove)) return base::fail(*f);
  if (items_.erase(key) == 0) return base::fail(kKeychainNoEntryCode, "no matching keychain item");
  return {};
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  // Reads the map directly, so neither counters nor planned failures are involved.
  auto it = items_.find(Key(std::string(service), std::string(account)));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::plant(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[Key(std::string(service), std::string(account))] = std::move(secret);
}

void MemoryKeychain::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // Erasing a missing pair does nothing here, whereas remove() reports it as kKeychainNoEntryCode.
  items_.erase(Key(std::string(service), std::string(account)));
}

void MemoryKeychain::fail(Op op, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  // A planned failure stays in force for every later call of that kind until it is cleared by
  // passing no text.
  if (text)
    failures_[op] = std::move(*text);
  else
    failures_.erase(op);
}

std::size_t MemoryKeychain::count(Op op) const {
  std::lock_guard lock(mutex_);
  // A kind that was never called has no map element, and operator[] cannot be used in a const
  // method.
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t MemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Two opens and one failed read give 2 + 1 = 3.
  for (const auto& [op, c] : counts_) n += c;
  return n;
}

}  // namespace qova::os
